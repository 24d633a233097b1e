#pragma once
// What the shell says when it refuses a download.
#include <string>
#include <string_view>

namespace shell {

// The diagnostic line for a refused download of `address`: "[Orvane] refused a download of <address>". A
// `data:` address carries the file's content and a `blob:` address stands for content the page made, so
// for those the line names the scheme and the address's length in bytes instead of quoting it:
// "[Orvane] refused a download of a data: address (1234 bytes)".
std::string download_refusal(std::string_view address);

}  // namespace shell
