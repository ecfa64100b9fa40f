/*
 * Trims by copying the span between the outermost non-blank bytes.
 */
#include "korvo_http_transport/helpers.hpp"

namespace korvo_http_transport::helpers {

std::string stripSpaces(std::string_view s) {
    auto first = s.find_first_not_of(' ');
    // Empty or all-blank input: `substr` would throw if started at npos.
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = s.find_last_not_of(' ');
    return std::string(s.substr(first, last - first + 1));
}

} // namespace korvo_http_transport::helpers
