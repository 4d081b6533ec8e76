/*
 * Turns the argument list into a HostCommand in one pass: options set fields or consume the next
 * argument, and the remaining words are collected as positionals. Only after the pass are help and
 * the positional count judged, so options and positionals may come in any order. The first bad
 * option ends the parse with its text.
 */
#include "host_command.h"

namespace fusehost {

tl::expected<HostCommand, std::string> parseHostCommand(const std::vector<std::string>& arguments) {
  HostCommand c;
  std::vector<std::string> positional;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    auto value = [&](std::string_view option) -> tl::expected<std::string, std::string> {
      if (i + 1 >= arguments.size()) return tl::unexpected(std::string(option) + " needs a value");
      return arguments[++i];
    };
    if (a == "-w" || a == "--allow-writing") {
      c.allowWriting = true;
    } else if (a == "-f" || a == "--foreground") {
      c.foreground = true;
    } else if (a == "-h" || a == "--help") {
      c.help = true;
    } else if (a == "-o" || a == "--log") {
      // Fetching the value moves i on, so the loop does not read it again as an argument.
      auto v = value(a);
      if (!v) return tl::unexpected(v.error());
      if (a == "--log") {
        c.logFile = *v;
        continue;
      }
      // With "ro,noatime", start goes 0, 3, 11 and ends past size 10. Empty pieces are dropped,
      // and the last of ro and rw wins.
      for (size_t start = 0; start <= v->size();) {
        size_t comma = v->find(',', start);
        if (comma == std::string::npos) comma = v->size();
        std::string option = v->substr(start, comma - start);
        if (option == "ro") c.readOnly = true;
        else if (option == "rw") c.readOnly = false;
        else if (!option.empty()) c.mountOptions.push_back(option);
        start = comma + 1;
      }
    } else if (a.starts_with('-') && a.size() > 1) {
      return tl::unexpected("unknown option " + a);
    } else {
      positional.push_back(a);
    }
  }
  if (c.help) return c;
  if (positional.size() != 2) return tl::unexpected(std::string("a source and a mount point are needed"));
  c.source = positional[0];
  c.mountPoint = positional[1];
  return c;
}

}  // namespace fusehost
