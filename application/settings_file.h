#pragma once
// Settings files in config text: read whole and parsed, written as text through a temporary
// file that then replaces the old one, so a crash while writing never loses the old file.

#include "foundation/config/config_text_parser.h"
#include "foundation/strings/dynamic_string.h"
#include "foundation/types.h"

namespace tallow {

class ConfigValue;

/// Reads `path` (taken as it is, relative to the working directory when not absolute)
/// whole and parses it into `out_value`. False (logged) when it cannot be read. With
/// `out_problem`, also says where the text first strays from config text, or that the file
/// is empty (the writer below always writes at least a line feed); what could be read is
/// in `out_value` either way.
[[nodiscard]] bool read_config_file(const char *path, ConfigValue &out_value,
                                    ConfigTextProblem *out_problem = nullptr);
/// Gives the file `path` the first free name of "<path>.damaged", "<path>.damaged.2" ...
/// "<path>.damaged.9", so that the next write of `path` does not replace it. False (logged)
/// when it cannot; `out_kept_as` is the new name.
[[nodiscard]] bool keep_damaged_file(const char *path, DynamicString &out_kept_as);
/// Writes `value` as config text to "<path>.tmp", then renames that over `path`.
/// False (logged) on any failure; the old file is then untouched.
[[nodiscard]] bool write_config_file(const char *path, const ConfigValue &value);

} // namespace tallow
