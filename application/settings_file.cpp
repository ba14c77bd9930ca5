/*
 * Reads, sets aside and writes settings files through a DiskFileSystem rooted at "", so each path
 * is used as given. Reading takes the whole text and parses it; a damaged file is renamed to the
 * first free ".damaged" name; writing goes to "<path>.tmp", which then replaces the target.
 */
#include "application/settings_file.h"

#include "foundation/config/config_text_parser.h"
#include "foundation/config/config_text_writer.h"
#include "foundation/config/config_value.h"
#include "foundation/io/disk_file_system.h"
#include "foundation/io/input_archive.h"
#include "foundation/log.h"
#include "foundation/memory/memory_globals.h"
#include "foundation/io/output_archive.h"

#include <cstdio>

namespace tallow {

bool read_config_file(const char *path, ConfigValue &out_value, ConfigTextProblem *out_problem)
{
    Allocator &allocator = default_allocator();
    DiskFileSystem fs("", allocator);
    // A missing file returns false without a log message.
    if (!fs.exists(path))
        return false;
    DynamicString text(allocator);
    InputArchive archive(fs.open_input(path, allocator, false));
    u64 size = archive.bytes_left(); // the text may hold zero bytes: parse them all
    if (archive.has_failed() || !archive.read_whole_text(text)) {
        log_message("application", "cannot read \"%s\"", path);
        return false;
    }
    parse_config_text(text.c_str(), text.c_str() + size, out_value, out_problem);
    if (out_problem && size == 0)
        *out_problem = {1, "settings; the file is empty"};
    return true;
}

bool keep_damaged_file(const char *path, DynamicString &out_kept_as)
{
    Allocator &allocator = default_allocator();
    DiskFileSystem fs("", allocator);
    constexpr u32 most = 9;
    // Tries at most nine names: i = 1 gives "<path>.damaged", i = 3 gives "<path>.damaged.3".
    for (u32 i = 1; i <= most; ++i) {
        out_kept_as.assign_cstr(path);
        out_kept_as.append(".damaged");
        if (i > 1) {
            char number[8];
            snprintf(number, sizeof number, ".%u", i);
            out_kept_as.append(number);
        }
        // rename never replaces: an older damaged file stays as it is.
        if (fs.rename(path, out_kept_as.c_str()))
            return true;
        // The name was free, so another name would fail the same way; `out_kept_as` is left
        // holding the last name tried.
        if (!fs.exists(out_kept_as.c_str()))
            break; // the rename itself failed (logged)
    }
    log_message("application", "cannot keep the damaged file \"%s\" beside the new one", path);
    return false;
}

bool write_config_file(const char *path, const ConfigValue &value)
{
    Allocator &allocator = default_allocator();
    StringStream stream(allocator);
    write_config_text(value, stream, true);
    Array<char> &text = stream.bytes();

    DynamicString temporary(path, allocator);
    temporary.append(".tmp");
    DiskFileSystem fs("", allocator);
    bool written = false;
    {
        OutputArchive archive(fs.open_output(temporary.c_str(), allocator, false));
        // True only when the file opened, every byte was written and the flush succeeded.
        written = !archive.has_failed() && archive.write(text.data(), text.size()) && archive.flush();
    } // the file is closed here, before it is renamed
    if (!written) {
        log_message("application", "cannot write \"%s\"; \"%s\" is unchanged", temporary.c_str(), path);
        // A partly written temporary is removed so no stale ".tmp" stays behind.
        if (fs.exists(temporary.c_str()))
            (void)fs.delete_file(temporary.c_str());
        return false;
    }
    // On failure the temporary is deleted as well before returning false.
    if (!fs.replace(temporary.c_str(), path)) {
        (void)fs.delete_file(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace tallow
