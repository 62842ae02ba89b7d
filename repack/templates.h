// The report templates and translations: a process-wide ctemplate cache
// pointed at one template directory (by default `templates_dir`/"server"),
// the image template files of its "images" subdirectory, and the loader of
// the ".strings" translation files under `templates_dir`/"translations".
//
// `load_templates` does nothing when the cache points at the directory
// already (edited templates are not read again until the directory
// changes); the templates are read when an expansion first needs them.
// `load_translations` reads every configured language's file anew and
// throws on the first file that cannot be opened, read or parsed; a
// missing file is no error. A translations file is opened without
// following a symbolic link (ELOOP) and refused unless it is a regular file
// (EINVAL, "not a regular file"): a FIFO there must not block the apply.
// All of it runs on the main thread.
#pragma once

#include <boost/filesystem/path.hpp>

#include <map>
#include <string>
#include <vector>

namespace ctemplate {
class TemplateCache;
}

namespace qd::templates {

// Language code -> source text -> translation.
using translations_t = std::map<std::string, std::map<std::string, std::string>>;

// Throws EC_BAD_CONFIG "templates cache" when ctemplate refuses the
// directory; a failing "images" listing is logged and leaves the list empty.
void load_templates(const boost::filesystem::path& directory);
// Throws EC_INVALID_STATE "templates cache" before the first load.
ctemplate::TemplateCache& template_cache();
// Puts the template file `name` (absolute, or relative to the cache's
// directory) into the cache from the daemon's own read, never through a
// symbolic link and only from a regular file, so that the template library
// never opens an operator's file itself, and only when its text is one the
// library parses safely (template_text_check.h). True when it is in the cache, or
// missing (the library then reports "Unable to locate file"); false, with
// a Warning naming the file, when it is there but refused or unreadable.
bool preload_template(const std::string& name, int strip);
const std::vector<boost::filesystem::path>& image_files();
// The regular files (symbolic links left out) of `directory`/"images", in
// listing order; logs and gives an empty list on a listing failure.
std::vector<boost::filesystem::path> list_image_files(const boost::filesystem::path& directory);

translations_t load_translations(const boost::filesystem::path& templates_dir,
                                 const std::vector<std::string>& languages);

} // namespace qd::templates
