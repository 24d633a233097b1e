#pragma once
// Tidying of transcript and translation text before it reaches the pages.
#include <string>
#include <string_view>

namespace soniox {

// Whether English filler words ("um", "uh", ...) are removed from the transcript; fixed per session.
enum class Fillers : bool { Keep, Remove };

// Transcript text: fillers removed when asked, runs of white space collapsed, stray commas at the ends
// dropped and a space before a comma removed.
std::string clean_fillers(std::string_view text, Fillers filler_switch);

// Running translation: white space between CJK characters removed, every inner "。" turned into "，" so
// the preview reads as one sentence, trailing full stops collapsed to one, runs of commas collapsed.
std::string tidy_translation(std::string_view text);

}  // namespace soniox
