/*
 * Prepares the volumes and container that tests run on and reads back what they leave. A fixture
 * image is read whole, patched in memory for a named state and written to a temporary file that
 * block devices open, so the fixture itself stays unchanged. TemporaryContainer redirects a
 * process-wide root, and the settings and status files are reached through it, so it has to exist
 * before they are used.
 */
#include "module_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/group_container.h"
#include "identifiers.h"
#include "shared_store.h"

namespace module_test {

std::string fixturePath(std::string_view file) {
  return std::string(NTFS_TESTDATA_DIR) + "/" + std::string(file);
}

bool hasFixture(std::string_view name) {
  return ::access(fixturePath(std::string(name) + ".img").c_str(), R_OK) == 0;
}

bool underCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

std::vector<uint8_t> readFixture(std::string_view name) {
  std::ifstream in(fixturePath(std::string(name) + ".img"), std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> image(size_t(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(image.data()), std::streamsize(image.size()));
  return image;
}

namespace {

// A trailing empty column is lost: "a", tab, "b", tab gives two fields, not three. The callers'
// column counts depend on this.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> f;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) f.push_back(field);
  return f;
}

// The lines of state-patches.tsv for the state: hex bytes at device offsets.
void applyState(std::vector<uint8_t>& image, std::string_view state) {
  std::ifstream in(fixturePath("state-patches.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = fields(line);
    if (f.size() != 3 || f[0] != state) continue;
    size_t offset = std::stoull(f[1]);
    // Each pair of hex digits sets one byte: offset 16 with 0aff sets byte 16 to 10 and byte 17 to
    // 255. An odd last digit is ignored and bytes past the end are dropped, so a patch never grows
    // the image.
    for (size_t i = 0; i + 1 < f[2].size() && offset < image.size(); i += 2, ++offset)
      image[offset] = uint8_t(std::stoul(f[2].substr(i, 2), nullptr, 16));
  }
}

}  // namespace

std::vector<SafetyState> safetyStates() {
  std::vector<SafetyState> states;
  std::ifstream in(fixturePath("states.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto f = fields(line);
    if (f.size() != 4) continue;
    // The dash keeps an empty last column from being lost in the split, which would make the row
    // fail the count of four.
    auto text = [](const std::string& s) { return s == "-" ? std::string() : s; };
    states.push_back({f[0], text(f[1]), text(f[2]), text(f[3])});
  }
  return states;
}

// path_ is built from directory_, so directory_ must stay declared first. A missing fixture gives
// an empty file.
VolumeCopy::VolumeCopy(std::string_view fixture, std::string_view state)
    : path_(directory_.path() / (std::string(fixture) + ".img")) {
  auto image = readFixture(fixture);
  if (!state.empty()) applyState(image, state);
  // Closed when the constructor ends, so the bytes are written out before device() opens the file.
  std::ofstream out(path_, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
}

std::shared_ptr<fskit::FileBlockDevice> VolumeCopy::device(bool writable, std::string bsdName,
                                                           uint64_t blockSize) const {
  auto device = fskit::FileBlockDevice::open(path_, {writable, blockSize, std::move(bsdName)});
  return device ? *device : nullptr;
}

std::vector<uint8_t> VolumeCopy::bytes() const {
  std::ifstream in(path_, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TemporaryContainer::TemporaryContainer() { foundation::setGroupContainersRoot(directory_.path()); }

// Clears the root rather than restoring an earlier one, so two containers must not overlap in
// time.
TemporaryContainer::~TemporaryContainer() { foundation::setGroupContainersRoot(std::nullopt); }

std::filesystem::path TemporaryContainer::root() const {
  return *foundation::containerURL(shared::kAppGroupIdentifier);
}

void TemporaryContainer::writeSettings(const shared::WriteSettings& settings) const {
  shared::writeRecord(settings, shared::kWriteSettingsFile);
}

std::optional<std::string> TemporaryContainer::statusText(const foundation::UUID& uuid) const {
  std::ifstream in(root() / shared::statusPath(uuid), std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<shared::VolumeStatus> TemporaryContainer::status(const foundation::UUID& uuid) const {
  return shared::readRecord<shared::VolumeStatus>(shared::statusPath(uuid));
}

std::vector<std::string> messagesOf(const oslog::LogCapture& capture, std::string_view format) {
  std::vector<std::string> out;
  for (const auto& e : capture.entries())
    if (e.format == format) out.push_back(e.message);
  return out;
}

}  // namespace module_test
