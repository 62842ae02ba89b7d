// What the template library cannot be trusted to parse. Its tokenizer
// reads past the end of the text when a delimiter change ("{{=<< >>=}}")
// is cut short at the end of a template, and its whitespace stripper loops
// for ever once a delimiter change leaves the start or the end marker
// empty ("{{= =}}"). A template holding either is refused before the
// library sees it; any other text goes to the library, which reports its
// own syntax errors.
#pragma once

#include <string>
#include <string_view>

namespace qd::templates {

// Empty when `text` may be handed to the template library, else why not.
std::string template_text_refusal(std::string_view text);

} // namespace qd::templates
