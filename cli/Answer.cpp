#include "Answer.h"

#include <kivc/kivc.h>

namespace kiv {

Failure failureOf(int result, std::string_view missing) {
    std::string code = " (" + std::to_string(result) + ")";
    if (result == KIV_UNREACHABLE) return {kExitUnreachable, "error: kivd is unreachable" + code};
    if (result == -1) return {kExitNoReply, "error: no " + std::string(missing) + code};
    return {kExitNoReply, "error: unexpected result" + code};
}

std::string oneLine(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string line;
    line.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '\\':
                line += "\\\\";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\t':
                line += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7f) {
                    line += "\\x";
                    line += kHex[byte >> 4];
                    line += kHex[byte & 0xf];
                } else {
                    line += c;
                }
        }
    }
    return line;
}

}  // namespace kiv
