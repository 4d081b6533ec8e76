// The host's command line, and the node ids it hands the kernel with the
// opens it counts.
#include <gtest/gtest.h>

#include "host_command.h"
#include "node_table.h"

namespace fusehost {
namespace {

TEST(HostCommand, OptionsAndOperands) {
  auto c = parseHostCommand({"-w", "-o", "ro,allow_root,,fsync", "--log", "/tmp/l", "img", "/mnt/x", "-f"});
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->allowWriting);
  EXPECT_TRUE(c->foreground);
  EXPECT_TRUE(c->readOnly);
  EXPECT_EQ(c->mountOptions, (std::vector<std::string>{"allow_root", "fsync"}));
  EXPECT_EQ(c->logFile, "/tmp/l");
  EXPECT_EQ(c->source, "img");
  EXPECT_EQ(c->mountPoint, "/mnt/x");
  EXPECT_FALSE(parseHostCommand({"--allow-writing", "-o", "ro", "-o", "rw", "a", "b"}).value().readOnly);

  for (const auto& wrong : std::vector<std::vector<std::string>>{{}, {"a"}, {"a", "b", "c"}, {"-x", "a", "b"}, {"a", "b", "-o"}})
    EXPECT_FALSE(parseHostCommand(wrong)) << wrong.size();
  EXPECT_TRUE(parseHostCommand({"--help"}).value().help);
}

struct Thing : fskit::Item {};

TEST(NodeTable, IdsFollowLookupsAndAreNeverGivenTwice) {
  auto root = std::make_shared<Thing>();
  NodeTable nodes(root);
  EXPECT_EQ(nodes.item(kRootNode), root);
  EXPECT_EQ(nodes.remember(root), kRootNode);
  EXPECT_EQ(nodes.forget(kRootNode, 5).item, nullptr);  // the root stays
  EXPECT_EQ(nodes.item(kRootNode), root);

  auto a = std::make_shared<Thing>();
  const uint64_t id = nodes.remember(a);
  EXPECT_EQ(nodes.remember(a), id);
  EXPECT_EQ(nodes.forget(id, 1).item, nullptr);
  EXPECT_EQ(nodes.forget(id, 1).item, a);  // both lookups taken back
  EXPECT_EQ(nodes.item(id), nullptr);
  EXPECT_NE(nodes.remember(a), id);  // a new id for the same item later
  EXPECT_EQ(nodes.forget(12345, 1).item, nullptr);
  EXPECT_EQ(nodes.size(), 2u);
}

// A release tells which modes the node's other opens still hold, so the
// volume's close keeps the item open until the last one.
TEST(NodeTable, ReleasesKeepTheModesOfOtherOpens) {
  NodeTable nodes(std::make_shared<Thing>());
  const uint64_t id = nodes.remember(std::make_shared<Thing>());
  constexpr auto read = fskit::OpenMode::read, write = fskit::OpenMode::write;
  nodes.opened(id, read);
  nodes.opened(id, read | write);
  nodes.opened(id, read);
  EXPECT_EQ(nodes.released(id, read | write), read);
  EXPECT_EQ(nodes.released(id, read), read);
  EXPECT_EQ(nodes.released(id, read), 0u);
  EXPECT_EQ(nodes.released(id, read), 0u);  // more releases than opens
  nodes.opened(id, write);
  EXPECT_EQ(nodes.released(id, 0), write);  // an open the volume was not told of
  EXPECT_EQ(nodes.released(12345, read), 0u);
}

}  // namespace
}  // namespace fusehost
