// File names as readers save them, and the names of the uuencoded files a
// text part holds.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qd::mime {

// `name` and the names a reader saves it as, each once: with the white
// space around it stripped (Unicode blanks included, as Python's str.strip
// does), and also with the trailing dots and blanks that Windows drops.
// A name that ends in ".exe " or ".exe." is saved as ".exe".
std::vector<std::string> saved_names(std::string_view name);

// `name` without the white space around it, as Python's str.strip takes
// it away.
std::string without_blanks_around(std::string_view name);

// The names of the uuencoded files in a text: each line "begin", a blank,
// a mode of three or four octal digits, a blank and the name. Desktop
// readers show such a block as an attachment of that name.
std::vector<std::string> uuencoded_names(std::string_view text);

} // namespace qd::mime
