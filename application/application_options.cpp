/*
 * Turns the engine's command line into ApplicationOptions. Each argument is looked up in
 * option_table, which says how many values follow it. Its values are stored with "@N"
 * substitutions expanded, and arguments not in the table are logged and skipped. The constructors
 * first set defaults from the program path and then parse. The query methods afterwards choose the
 * data and bundle directories from the host, project and bundle-dir fields taken together. The
 * same table gives the value counts the parser checks and the lines -help prints.
 */
#include "application/application_options.h"

#include "foundation/log.h"
#include "foundation/strings/path.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tallow {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every option: how many value arguments it takes, and what -help says of it.
struct OptionInfo {
    const char *name;
    // Number of arguments after the option that belong to it; parse drops the option and stops
    // when any of them is absent.
    u32 values;
    const char *value_names; // as -help shows them
    // Null keeps the entry out of the help text, which is how the aliases --help and -h stay
    // unlisted.
    const char *what;
};

// Help prints the entries in this order, and find_option returns the first entry whose name
// matches.
const OptionInfo option_table[] = {
    {"-data-dir", 1, "DIR", "where the settings file and loose-file database are (default: the program's folder)"},
    {"-bundle-dir", 1, "DIR", "read the resources from the bundles in DIR (and the settings file)"},
    {"-ini", 1, "NAME", "settings file NAME.ini (default settings.ini; \".ini\" is always added)"},
    {"-editor-ini", 1, "NAME", "NAME.ini beside it: its top-level entries replace the settings file's"},
    {"-host", 1, "NAME", "a host serving a project (with -project or -bundled-project)"},
    {"-project", 1, "NAME", "the host's project: the settings file is read from -data-dir"},
    {"-bundled-project", 1, "NAME", "the host's project: settings file and resources from -bundle-dir"},
    {"-rect", 4, "X Y W H", "window place and size (-1: size from the settings, place by the system)"},
    {"-window", 1, "HANDLE", "open inside host window HANDLE (a window of its own when that fails)"},
    {"-pumped", 0, "", "run a frame only when the program embedding the engine asks for one"},
    {"-hold", 0, "", "wait for a debugger to attach before starting"},
    {"-compile", 0, "", "accepted and ignored (the data build is tallow_build_data)"},
    {"-compiler-server", 0, "", "accepted and ignored (the data build is tallow_build_data)"},
    {"-compile-for", 1, "PLATFORM", "accepted and ignored (the data build is tallow_build_data)"},
    {"-continue", 0, "", "accepted and ignored (the data build is tallow_build_data)"},
    {"-source-dir", 1, "DIR", "accepted and ignored (the data build is tallow_build_data)"},
    {"-wait", 1, "SECONDS", "accepted and ignored"},
    {"-wait-after-error", 1, "SECONDS", "accepted and ignored"},
    {"-port", 1, "NUMBER", "accepted and ignored"},
    {"-recompile", 1, "NAME", "accepted and ignored (the data build is tallow_build_data)"},
    {"-help", 0, "", "print these options and exit, reading nothing (also --help, -h)"},
    {"--help", 0, "", nullptr},
    {"-h", 0, "", nullptr},
};

// Whole-string, case-sensitive match, so "-Help" or "-data-dir=x" is not found and gets null.
const OptionInfo *find_option(const char *arg)
{
    for (const OptionInfo &o : option_table)
        if (strcmp(arg, o.name) == 0)
            return &o;
    return nullptr;
}

// An argument the engine does not know, with the bare words after it (its values, if it is
// the game's own option), is named in one line: the game's scripts may read it.
u32 report_unknown(u32 first, u32 count, const char *const *arguments)
{
    // An unknown "-word" takes the bare words after it along, up to the next dash or the end. For
    // example, "-fov 90 -x" reports "-fov 90" and returns 2. A bare word reports only itself.
    u32 end = first + 1;
    if (arguments[first][0] == '-')
        while (end < count && arguments[end] && arguments[end][0] != '-')
            ++end;
    char text[512] = "";
    u32 used = 0;
    // snprintf returns the untruncated length, so once the 512-byte buffer fills, used reaches
    // sizeof text and the loop ends with the line cut short.
    for (u32 k = first; k < end && used < sizeof text; ++k) {
        const int n = snprintf(text + used, sizeof text - used, "%s%s", k > first ? " " : "", arguments[k]);
        if (n < 0)
            break;
        used += u32(n);
    }
    log_message("application",
                "\"%s\" is no engine option: skipped (the game's scripts may read it through Application.argv; "
                "-help lists the engine's options)",
                text);
    // Count of arguments consumed; parse adds this minus one because its own loop steps once more.
    return end - first;
}

} // namespace

// Reads an optional sign and decimal digits, stopping at the first other character, so "12abc"
// gives 12 and "" or "x" gives 0. Accumulation saturates at 2^32 so it cannot overflow i64. The
// result is then clamped to i32: "-99999999999" gives INT32_MIN.
i32 parse_option_integer(const char *text)
{
    if (!text)
        return 0;
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    i64 value = 0;
    for (; is_digit(*p); ++p) {
        value = value * 10 + (*p - '0');
        if (value > i64(1) << 32)
            value = i64(1) << 32; // saturate; the clamp below does the rest
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return i32(value);
}

// Returns 0 for null, for text not starting with a digit or ".digit", for hexadecimal, and for
// non-finite results.
f64 parse_option_seconds(const char *text)
{
    if (!text)
        return 0.0;
    // Only decimal numbers: no "inf", "nan" or hexadecimal forms.
    const char *p = text;
    if (*p == '+' || *p == '-')
        ++p;
    // ".5" passes; "." and "-abc" give 0.
    if (!is_digit(*p) && !(*p == '.' && is_digit(p[1])))
        return 0.0;
    // strtod would otherwise read "0x10" as sixteen.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        return 0.0;
    f64 value = strtod(text, nullptr);
    // On overflow strtod yields an infinity, which this turns into 0; "1e999" therefore means no
    // wait.
    return std::isfinite(value) ? value : 0.0;
}

ApplicationOptions::ApplicationOptions(Allocator &allocator, const char *program_path)
    : data_dir(allocator), compile_platform(allocator), source_dir(allocator), bundle_dir(allocator), host(allocator),
      project(allocator), settings_file_name(allocator), editor_settings_file_name(allocator), recompile(allocator),
      _allocator(&allocator)
{
    set_defaults(program_path);
}

ApplicationOptions::ApplicationOptions(Allocator &allocator, const Array<DynamicString> &arguments)
    : ApplicationOptions(allocator, arguments.empty() ? "" : arguments[0].c_str())
{
    // The pointers borrow the strings' buffers only for the parse call; parsed values are copied
    // into owned strings.
    Array<const char *> pointers(allocator);
    pointers.reserve(arguments.size());
    for (const DynamicString &a : arguments)
        pointers.push_back(a.c_str());
    parse(pointers.size(), pointers.data());
}

ApplicationOptions::ApplicationOptions(Allocator &allocator, int argc, const char *const *argv)
    : ApplicationOptions(allocator, argc > 0 && argv ? argv[0] : "")
{
    if (argc > 0 && argv)
        parse(u32(argc), argv);
}

void ApplicationOptions::set_defaults(const char *program_path)
{
    // The array members are default-constructed as borrowed strings that hold nothing;
    // remake them as strings owned through our allocator.
    for (DynamicString &s : _substitutions)
        new (&s) DynamicString(*_allocator);
    // data_dir defaults to the directory part of argv[0] until -data-dir replaces it.
    path_directory(program_path, data_dir);
    compile_platform.assign_cstr("win32");
    settings_file_name.assign_cstr("settings.ini");
}

// For example, with substitution 1 set to "C:/game", the value "@1/data" becomes "C:/game/data".
// Only one digit is read, so "@12" is substitution 1 followed by "2". The suffix comes after
// expansion, so -ini test gives "test.ini".
void ApplicationOptions::set_string(DynamicString &field, const char *value, const char *suffix)
{
    // One pass from left to right: "@N" becomes substitution N, and the scan goes on after
    // the inserted text, so a value that contains its own "@N" cannot grow without end.
    DynamicString result(*_allocator);
    for (const char *p = value; *p; ++p) {
        if (p[0] == '@' && is_digit(p[1])) {
            result.append(_substitutions[p[1] - '0'].c_str());
            ++p;
        } else {
            result.append_char(*p);
        }
    }
    if (suffix)
        result.append(suffix);
    field.assign_cstr(result.c_str());
}

// Index 0 is the program path and is skipped. A later repeat of an option overwrites the earlier
// one, except -recompile, which collects every name.
void ApplicationOptions::parse(u32 count, const char *const *arguments)
{
    for (u32 i = 1; i < count; ++i) {
        const char *arg = arguments[i];
        // A null entry or "--" ends option parsing; what follows is left to the game.
        if (!arg)
            break;
        if (strcmp(arg, "--") == 0)
            break;

        // "-@N VALUE" sets substitution N; it affects only values parsed after it.
        if (arg[0] == '-' && arg[1] == '@') {
            if (!is_digit(arg[2])) {
                log_message("application", "option \"%s\": \"-@\" must be followed by a digit 0-9; ignored", arg);
                continue;
            }
            // A missing value stops the whole parse, not just this option.
            if (i + 1 >= count || !arguments[i + 1]) {
                log_message("application", "option \"%s\" needs a value; ignored", arg);
                break;
            }
            // Build into a temporary: the value may name this very substitution.
            DynamicString value(*_allocator);
            set_string(value, arguments[i + 1]);
            _substitutions[arg[2] - '0'].assign_cstr(value.c_str());
            ++i;
            continue;
        }

        const OptionInfo *option = find_option(arg);
        if (!option) {
            // Skips the unknown argument and the bare words report_unknown took with it.
            i += report_unknown(i, count, arguments) - 1;
            continue;
        }
        const u32 values = option->values;
        // An option short of values, such as "-rect 0 0 640" at the end of the line, ends parsing
        // for every argument after it.
        bool complete = i + values < count;
        for (u32 k = 1; complete && k <= values; ++k)
            complete = arguments[i + k] != nullptr;
        if (!complete) {
            log_message("application", "option \"%s\" needs %u value(s); ignored", arg, values);
            break;
        }
        // First value; -rect reads its four values directly.
        const char *v = values ? arguments[i + 1] : nullptr;

        if (strcmp(arg, "-data-dir") == 0) {
            set_string(data_dir, v);
        } else if (strcmp(arg, "-compile") == 0) {
            compile = 1;
        } else if (strcmp(arg, "-compiler-server") == 0) {
            compiler_server = 1;
        } else if (strcmp(arg, "-compile-for") == 0) {
            set_string(compile_platform, v);
            // -compile-for also sets compile, whatever order the options come in.
            compile = 1;
        } else if (strcmp(arg, "-continue") == 0) {
            continue_flag = 1;
        } else if (strcmp(arg, "-source-dir") == 0) {
            set_string(source_dir, v);
        } else if (strcmp(arg, "-bundle-dir") == 0) {
            set_string(bundle_dir, v);
        } else if (strcmp(arg, "-wait") == 0) {
            wait_seconds = f32(parse_option_seconds(v));
        } else if (strcmp(arg, "-hold") == 0) {
            hold = 1;
        } else if (strcmp(arg, "-ini") == 0) {
            set_string(settings_file_name, v, ".ini");
        } else if (strcmp(arg, "-editor-ini") == 0) {
            set_string(editor_settings_file_name, v, ".ini");
        } else if (strcmp(arg, "-window") == 0) {
            parent_window = parse_option_integer(v);
        } else if (strcmp(arg, "-rect") == 0) {
            rect_x = parse_option_integer(arguments[i + 1]);
            rect_y = parse_option_integer(arguments[i + 2]);
            rect_width = parse_option_integer(arguments[i + 3]);
            rect_height = parse_option_integer(arguments[i + 4]);
        } else if (strcmp(arg, "-host") == 0) {
            set_string(host, v);
        } else if (strcmp(arg, "-project") == 0) {
            set_string(project, v);
            project_uses_bundles = 0;
        } else if (strcmp(arg, "-bundled-project") == 0) {
            set_string(project, v);
            project_uses_bundles = 1;
        } else if (strcmp(arg, "-wait-after-error") == 0) {
            wait_after_error_seconds = f32(parse_option_seconds(v));
        } else if (strcmp(arg, "-port") == 0) {
            port = parse_option_integer(v);
        } else if (strcmp(arg, "-pumped") == 0) {
            pumped = 1;
        } else if (strcmp(arg, "-recompile") == 0) {
            recompile.push_back(DynamicString(v, *_allocator));
        } else if (strcmp(arg, "-help") == 0 || strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            help = 1;
        }
        // Steps over the values this option consumed.
        i += values;
    }
}

// When both host and project are set, project_uses_bundles picks bundle_dir or data_dir, even if
// bundle_dir is empty. Otherwise a non-empty bundle_dir wins over data_dir.
const char *ApplicationOptions::data_directory() const
{
    if (!host.empty() && !project.empty())
        return project_uses_bundles ? bundle_dir.c_str() : data_dir.c_str();
    return bundle_dir.empty() ? data_dir.c_str() : bundle_dir.c_str();
}

bool ApplicationOptions::uses_bundles() const
{
    return !bundle_dir.empty() || (!host.empty() && !project.empty() && project_uses_bundles);
}

// Falls back to data_directory when no -bundle-dir was given.
const char *ApplicationOptions::bundle_directory() const
{
    return bundle_dir.empty() ? data_directory() : bundle_dir.c_str();
}

void write_command_line_help(FILE *out)
{
    fputs("Usage: tallow [options] [the game's own arguments]\n"
          "Options are compared whole and case-sensitively; \"--\" ends them. Arguments the engine\n"
          "does not know are skipped with a warning and left to the game's scripts (Application.argv).\n\n",
          out);
    for (const OptionInfo &o : option_table) {
        if (!o.what)
            continue;
        // Longer heads are cut to 39 characters; %-26s pads shorter ones so the descriptions line
        // up.
        char head[40];
        snprintf(head, sizeof head, "%s%s%s", o.name, *o.value_names ? " " : "", o.value_names);
        fprintf(out, "  %-26s %s\n", head, o.what);
    }
    // -@N and -- are handled before the table lookup, so their lines are written by hand.
    fputs("  -@N VALUE                  substitution N (a digit 0-9): \"@N\" in a later value becomes VALUE\n"
          "  --                         end of the options\n",
          out);
}

} // namespace tallow
