// The command reader up to dispatch: for any line and either login state, the cut into code and
// argument text and the login gate agree with the protocol's code table, written out here again
// on its own. No handler runs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "app/command_table.h"

namespace {

using korvane::CutLine;

std::array<bool, 1000> ProtocolCodes() {
  std::array<bool, 1000> known{};
  for (int code : {0, 16, 112, 127, 156, 192, 198, 209, 225, 226, 228, 245, 250, 251, 252, 325, 333,
                   347, 350, 355, 376, 467, 468, 469, 650, 651, 701, 702, 703, 704, 873, 876, 878}) {
    known[static_cast<std::size_t>(code)] = true;
  }
  for (int code = 30; code <= 99; ++code) known[static_cast<std::size_t>(code)] = true;
  return known;
}

const std::array<bool, 1000> kKnown = ProtocolCodes();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool loggedIn = data[0] & 1;
  const std::string_view line(reinterpret_cast<const char*>(data + 1), size - 1);
  const CutLine cut = korvane::CutCommandLine(line, loggedIn);

  int code = -1;
  if (line.size() >= 3) {
    code = 0;
    for (int i = 0; i < 3 && code >= 0; ++i) {
      const unsigned char c = static_cast<unsigned char>(line[static_cast<std::size_t>(i)]);
      code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1;
    }
  }
  if (code < 0 || !kKnown[static_cast<std::size_t>(code)]) {
    FUZZ_CHECK(cut.action == CutLine::Action::kVersionError);
    FUZZ_CHECK(cut.entry == nullptr);
    return 0;
  }
  FUZZ_CHECK(cut.code == code);
  FUZZ_CHECK(cut.entry != nullptr && cut.entry == korvane::FindCommand(code));
  FUZZ_CHECK(cut.entry->handler != nullptr);
  const bool beforeLogin = code == 0 || code == 112;
  FUZZ_CHECK(cut.entry->beforeLogin == beforeLogin);
  FUZZ_CHECK(cut.action ==
             (loggedIn || beforeLogin ? CutLine::Action::kDispatch : CutLine::Action::kIgnore));
  // The fourth character is dropped whatever it is; the rest, bytes unchanged, is the argument.
  if (line.size() <= 4) {
    FUZZ_CHECK(cut.args.empty());
  } else {
    FUZZ_CHECK(cut.args.data() == line.data() + 4 && cut.args.size() == line.size() - 4);
  }
  return 0;
}
