#pragma once
// The inline scripts of an HTML page as a browser finds them, for the page's content-security-policy hashes.
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// The text of every script element without a `src` attribute, in document order, exactly as the browser
// hashes it: the page is parsed as HTML5 is (so a "<script>" inside an attribute value, a comment or a
// textarea is no script), and the text is what the parser made of it (line breaks as LF, NUL as U+FFFD).
std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace tools
