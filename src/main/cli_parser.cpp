/*
 * Parses argument lists against CommandDef tables and renders help pages and usage errors as
 * StyledText. A Parser walks the arguments with one cursor shared by every command level. In
 * parse_level, long options, short clusters and bare words are dispatched; each value goes through
 * take and parse_value into Matches. Before a subcommand level starts, or when the input ends,
 * finish fills in defaults and reports missing required options. Help, version and errors come
 * back as an Exit instead of Matches; page, usage_line and append_options build their text with
 * wrap at kWidth columns, and render adds ANSI colour only when stream_wants_colors allows.
 */
#include "main/cli_parser.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/console.h"
#include "base/crash.h"
#include "base/fd_io.h"
#include "base/text.h"

namespace cli {

namespace {

constexpr size_t kWidth = 100;          // help pages wrap here, whatever the terminal
constexpr size_t kNextLineIndent = 10;  // help under its option in the long layout
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a two-byte "é" counts as
// one column; every code point counts as one column, whatever its shape.
size_t display_width(std::string_view text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Greedy word wrap of each line at blanks; lines after the first are indented.
// Lines that fit are kept as they are, so aligned columns inside a text survive.
std::string wrap(std::string_view text, size_t width, size_t indent) {
    const std::string pad(indent, ' ');
    std::string out;
    size_t line_start = 0;
    while (true) {
        size_t line_end = text.find('\n', line_start);
        std::string_view line = text.substr(line_start, line_end - line_start);
        // Newlines in the text are kept; an empty line gets no pad, so blank separator lines carry
        // no trailing spaces.
        if (line_start > 0) out += line.empty() ? "\n" : "\n" + pad;
        if (display_width(line) <= width) {
            out += line;
        } else {
            size_t used = 0;
            size_t start = 0;
            while (start < line.size()) {
                // Words are split at single blanks; runs of blanks yield empty words that are
                // skipped, so inside an overlong line they collapse to one space.
                size_t stop = std::min(line.find(' ', start), line.size());
                std::string_view word = line.substr(start, stop - start);
                if (!word.empty()) {
                    size_t w = display_width(word);
                    // A word wider than width is never split: it starts its own line and overflows
                    // it. Example with width 10: "aaaa bbbb cccc" gives "aaaa bbbb" (9 columns),
                    // then "cccc" on a padded new line, since 9+1+4 > 10.
                    if (used > 0 && used + 1 + w > width) {
                        out += "\n" + pad;
                        used = 0;
                    }
                    if (used > 0) {
                        out += ' ';
                        ++used;
                    }
                    out += word;
                    used += w;
                }
                // For the last word stop is line.size(), so start passes the end and the loop
                // ends.
                start = stop + 1;
            }
        }
        if (line_end == std::string_view::npos) break;
        line_start = line_end + 1;
    }
    return out;
}

// Pads with spaces to width display columns; text already that wide or wider is returned
// unchanged.
std::string pad_to(std::string_view text, size_t width) {
    std::string out(text);
    size_t w = display_width(text);
    if (w < width) out.append(width - w, ' ');
    return out;
}

OptionDef help_option(std::string help) {
    return {.id = "help", .short_name = 'h', .long_name = "help", .help = std::move(help)};
}

OptionDef version_option() {
    return {.id = "version", .short_name = 'V', .long_name = "version", .help = "Print version"};
}

bool takes_value(const OptionDef& opt) {
    return opt.kind != ValueKind::Flag;
}

// Bool options list true and false though they declare no possible_values, so help pages and
// errors show them like a choice.
std::vector<PossibleValue> possible_values(const OptionDef& opt) {
    if (opt.kind == ValueKind::Bool) return {{"true", ""}, {"false", ""}};
    return opt.possible_values;
}

bool has_value_help(const OptionDef& opt) {
    auto values = possible_values(opt);
    return std::any_of(values.begin(), values.end(), [](const auto& v) { return !v.help.empty(); });
}

// A command whose long help says more than its short one.
bool has_long_help(const CommandDef& cmd) {
    // Only per-value help makes the long page differ; without any, page forces the short layout
    // for both -h and --help.
    return std::any_of(cmd.options.begin(), cmd.options.end(), has_value_help);
}

// "--model <MODEL>" or "--cpu", as errors name an option.
std::string option_display(const OptionDef& opt) {
    if (!takes_value(opt)) return "--" + opt.long_name;
    return fmt::format("--{} <{}>", opt.long_name, opt.value_name);
}

StyledText possible_values_line(const OptionDef& opt) {
    StyledText out;
    auto values = possible_values(opt);
    if (values.empty()) return out;
    out.add("\n  [possible values: ");
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out.add(", ");
        out.add(values[i].name, Style::Valid);
    }
    return out.add("]");
}

// A single static instance: is_help_command compares by address, so the built-in help subcommand
// is told apart from a declared command with the same name.
const CommandDef& help_command() {
    static const CommandDef help{.name = "help", .about = std::string(kHelpAbout)};
    return help;
}

bool is_help_command(const CommandDef* cmd) {
    return cmd == &help_command();
}

StyledText usage_line(const CommandDef& root, const CommandDef* sub) {
    StyledText out;
    out.add("Usage:", Style::Header).add(" ");
    // The help subcommand's usage is fixed to the root name, then help [COMMAND].
    if (is_help_command(sub)) return out.add(root.name + " help", Style::Literal).add(" [COMMAND]");
    const CommandDef& cmd = sub ? *sub : root;
    out.add(sub ? root.name + " " + sub->name : root.name, Style::Literal);
    // Optional options fold into [OPTIONS]; each required one is spelled out after it in
    // declaration order, e.g. "app run [OPTIONS] --model <MODEL>".
    bool optional_options = std::any_of(cmd.options.begin(), cmd.options.end(),
                                        [](const OptionDef& o) { return !o.required; });
    if (optional_options) out.add(" [OPTIONS]");
    for (const OptionDef& opt : cmd.options) {
        if (!opt.required) continue;
        out.add(" ").add("--" + opt.long_name, Style::Literal);
        if (takes_value(opt)) out.add(" <" + opt.value_name + ">");
    }
    if (!cmd.subcommands.empty()) out.add(" [COMMAND]");
    return out;
}

// The usage line is the one of the level where parsing failed, so an error inside a subcommand
// shows that subcommand's usage.
StyledText error_page(const CommandDef& root, const CommandDef* sub, const StyledText& message) {
    StyledText out;
    out.add("error:", Style::Error).add(" ").add(message).add("\n\n");
    out.add(usage_line(root, sub)).add("\n\n");
    return out.add("For more information, try '").add("--help", Style::Literal).add("'.\n");
}

// One row of the options table; names_width is kept apart from names because styled spans carry no
// width of their own.
struct OptionLine {
    StyledText names;
    size_t names_width = 0;
    std::string help;
    std::vector<std::string> long_extras;  // paragraphs under the help in the long layout
};

OptionLine option_line(const OptionDef& opt, HelpLength length) {
    OptionLine line;
    if (opt.short_name != 0) {
        line.names.add(fmt::format("-{}", opt.short_name), Style::Literal).add(", ");
    } else {
        line.names.add("    ");
    }
    line.names.add("--" + opt.long_name, Style::Literal);
    if (takes_value(opt)) line.names.add(" <" + opt.value_name + ">");
    // 4 columns for "-x, " or four blanks, 2 for "--", and 3 for " <" plus ">" around the value
    // name; e.g. "-m, --model <MODEL>" is 4+2+5+8 = 19.
    line.names_width = 4 + 2 + display_width(opt.long_name) +
                       (takes_value(opt) ? display_width(opt.value_name) + 3 : 0);

    std::vector<std::string> inline_values;
    // Defaults are shown only for value options; a flag's default_text never appears.
    if (opt.default_text && takes_value(opt)) {
        inline_values.push_back(fmt::format("[default: {}]", *opt.default_text));
    }
    auto values = possible_values(opt);
    if (!values.empty()) {
        // Long help with per-value help gets an aligned block; e.g. values fast and slow-ish give
        // name_width 8, so "fast:" is padded to 9 columns and both helps start at the same column.
        if (length == HelpLength::Long && has_value_help(opt)) {
            size_t name_width = 0;
            for (const auto& v : values) name_width = std::max(name_width, display_width(v.name));
            std::string block = "Possible values:";
            for (const auto& v : values) {
                block += "\n- " + pad_to(v.name + ":", name_width + 1);
                if (!v.help.empty()) block += " " + v.help;
            }
            line.long_extras.push_back(std::move(block));
        } else {
            std::string names;
            for (const auto& v : values) names += (names.empty() ? "" : ", ") + v.name;
            inline_values.push_back(fmt::format("[possible values: {}]", names));
        }
    }
    line.help = opt.help;
    if (length == HelpLength::Long) {
        // Iterating backwards while inserting at the front keeps the inline notes in their order,
        // default first, and puts them before any Possible values block.
        for (auto it = inline_values.rbegin(); it != inline_values.rend(); ++it) {
            line.long_extras.insert(line.long_extras.begin(), *it);
        }
    } else {
        // In the short layout the notes are appended to the help text on the same line.
        for (const auto& v : inline_values) line.help += (line.help.empty() ? "" : " ") + v;
    }
    return line;
}

void append_options(StyledText& out, const std::vector<OptionDef>& options, HelpLength length) {
    std::vector<OptionLine> lines;
    size_t names_width = 0;
    for (const OptionDef& opt : options) {
        lines.push_back(option_line(opt, length));
        names_width = std::max(names_width, lines.back().names_width);
    }
    // Two blanks of margin, the widest names, then two blanks of gap.
    const size_t column = 2 + names_width + 2;
    // Like the long layout, wide option columns put long texts under their option.
    bool next_line = length == HelpLength::Long;
    // column*10 > kWidth*4 means a column past 40; only then does one help that does not fit
    // beside the names switch the whole table to the under-option layout. Example: a column of 46
    // leaves 54, so a 60-column help moves every option's help to its own line.
    if (!next_line && column * 10 > kWidth * 4) {
        next_line = std::any_of(lines.begin(), lines.end(), [&](const OptionLine& l) {
            return display_width(l.help) > kWidth - column;
        });
    }
    const std::string indent(kNextLineIndent, ' ');
    for (size_t i = 0; i < lines.size(); ++i) {
        const OptionLine& line = lines[i];
        if (next_line) {
            if (i > 0) out.add("\n");
            out.add("  ").add(line.names).add("\n");
            // Help and each extra paragraph are wrapped to 90 columns and indented by 10, with a
            // blank line between paragraphs and between options.
            out.add(indent + wrap(line.help, kWidth - kNextLineIndent, kNextLineIndent) + "\n");
            for (const auto& extra : line.long_extras) {
                out.add("\n" + indent + wrap(extra, kWidth - kNextLineIndent, kNextLineIndent) +
                        "\n");
            }
        } else {
            out.add("  ").add(line.names);
            // This is at least 2 blanks, since each names_width is at most the widest one used for
            // column.
            out.add(std::string(column - 2 - line.names_width, ' '));
            out.add(wrap(line.help, kWidth - column, column) + "\n");
        }
    }
}

void append_commands(StyledText& out, const CommandDef& root) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const CommandDef& sub : root.subcommands) entries.emplace_back(sub.name, sub.about);
    // help is always listed last, after the declared subcommands.
    entries.emplace_back("help", std::string(kHelpAbout));
    size_t name_width = 0;
    for (const auto& [name, about] : entries)
        name_width = std::max(name_width, display_width(name));
    const size_t column = 2 + name_width + 2;
    for (const auto& [name, about] : entries) {
        out.add("  ")
            .add(name, Style::Literal)
            .add(std::string(column - 2 - display_width(name), ' '));
        out.add(wrap(about, kWidth - column, column) + "\n");
    }
}

StyledText page(const CommandDef& root, const CommandDef* sub, HelpLength requested) {
    const CommandDef& cmd = sub ? *sub : root;
    StyledText out;
    // about is wrapped at the full width with no indent.
    out.add(wrap(cmd.about, kWidth, 0) + "\n\n");
    out.add(usage_line(root, sub)).add("\n");
    // The help subcommand's own page lists the root's commands and has no options section.
    if (is_help_command(sub)) {
        out.add("\n").add("Commands:", Style::Header).add("\n");
        append_commands(out, root);
        return out;
    }
    if (!cmd.subcommands.empty()) {
        out.add("\n").add("Commands:", Style::Header).add("\n");
        append_commands(out, cmd);
    }
    const bool long_help = has_long_help(cmd);
    // When no option has per-value help, -h and --help both give the short layout.
    const HelpLength length = long_help ? requested : HelpLength::Short;
    std::vector<OptionDef> options = cmd.options;
    options.push_back(help_option(!long_help ? "Print help"
                                  : length == HelpLength::Short
                                      ? "Print help (see more with '--help')"
                                      : "Print help (see a summary with '-h')"));
    // --version is listed only for commands that declare a version string.
    if (!cmd.version.empty()) options.push_back(version_option());
    out.add("\n").add("Options:", Style::Header).add("\n");
    append_options(out, options, length);
    return out;
}

struct ValueError {
    std::string reason;  // empty: the possible values are listed instead
};

// Accepts an optional sign and ASCII digits only; blanks, underscores or a lone sign count as
// invalid digits.
std::variant<int64_t, ValueError> parse_i64(std::string_view s) {
    if (s.empty()) return ValueError{"cannot parse integer from empty string"};
    size_t k = 0;
    bool negative = false;
    if (s[0] == '+' || s[0] == '-') {
        negative = s[0] == '-';
        k = 1;
    }
    if (k == s.size()) return ValueError{"invalid digit found in string"};
    // Accumulated as a negative number: its range is the larger one.
    int64_t value = 0;
    for (; k < s.size(); ++k) {
        if (s[k] < '0' || s[k] > '9') return ValueError{"invalid digit found in string"};
        int digit = s[k] - '0';
        // C++ division truncates toward zero, so this is the ceiling of (INT64_MIN + digit)/10,
        // and value*10 - digit stays in range exactly when value is at least that. Example: at
        // -922337203685477580 the digit 8 still fits, giving INT64_MIN, but 9 does not.
        if (value < (INT64_MIN + digit) / 10) {
            return ValueError{negative ? "number too small to fit in target type"
                                       : "number too large to fit in target type"};
        }
        value = value * 10 - digit;
    }
    if (negative) return value;
    // Only INT64_MIN has no positive counterpart, so "9223372036854775808" is too large while
    // "-9223372036854775808" is accepted.
    if (value == INT64_MIN) return ValueError{"number too large to fit in target type"};
    return -value;
}

// The range error quotes the parsed number, e.g. "-1 is not in 0..=4294967295" for a U32; parse
// failures pass through with their own reason.
std::variant<int64_t, ValueError> parse_ranged(std::string_view s, int64_t lo, int64_t hi) {
    auto parsed = parse_i64(s);
    if (auto* n = std::get_if<int64_t>(&parsed); n && (*n < lo || *n > hi)) {
        return ValueError{fmt::format("{} is not in {}..={}", *n, lo, hi)};
    }
    return parsed;
}

// Only a is lowercased, so b must already be lowercase, as the literals passed in are.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y;
           });
}

// Optional sign, then digits with an optional fraction and exponent, or inf,
// infinity or nan in any letter case.
bool is_float_literal(std::string_view s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity") ||
        equals_ignoring_case(s, "nan")) {
        return true;
    }
    // Advances i past a run of ASCII digits and returns how many there were.
    auto digits = [&](size_t& i) {
        size_t from = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    size_t i = 0;
    size_t mantissa = digits(i);
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits(i);
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, while ".", "-"
    // and an empty text fail.
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        // An exponent needs digits after its optional sign, so "1e" and "1e+" are rejected.
        if (digits(i) == 0) return false;
    }
    // Any trailing character, blanks included, rejects the whole text.
    return i == s.size();
}

std::variant<Value, ValueError> parse_value(const OptionDef& opt, const std::string& text) {
    switch (opt.kind) {
        case ValueKind::Flag:
            return Value(true);
        case ValueKind::Path:
        case ValueKind::Text:
            return Value(text);
        case ValueKind::I32: {
            // Parsed in 64 bits first, so the range check sees the true value before the narrowing
            // cast.
            auto n = parse_ranged(text, INT32_MIN, INT32_MAX);
            if (auto* e = std::get_if<ValueError>(&n)) return *e;
            return Value(static_cast<int32_t>(std::get<int64_t>(n)));
        }
        case ValueKind::U32: {
            auto n = parse_ranged(text, 0, UINT32_MAX);
            if (auto* e = std::get_if<ValueError>(&n)) return *e;
            return Value(static_cast<uint32_t>(std::get<int64_t>(n)));
        }
        case ValueKind::F32:
            if (!is_float_literal(text)) return ValueError{"invalid float literal"};
            // The literal is validated; strtof rounds correctly and gives inf on overflow.
            return Value(std::strtof(text.c_str(), nullptr));
        case ValueKind::Bool:
            if (text == "true") return Value(true);
            if (text == "false") return Value(false);
            // An empty reason makes take list the possible values instead.
            return ValueError{};
        case ValueKind::Choice:
            for (const auto& v : opt.possible_values) {
                // Choices match case-sensitively, and the matched text itself is stored.
                if (v.name == text) return Value(text);
            }
            return ValueError{};
    }
    return ValueError{};
}

// "-5" and "-.5" read as numbers; "-x" and a lone "-" do not.
bool is_negative_number(std::string_view s) {
    return s.size() > 1 && s[0] == '-' &&
           ((s[1] >= '0' && s[1] <= '9') ||
            (s[1] == '.' && s.size() > 2 && s[2] >= '0' && s[2] <= '9'));
}

// The next argument is taken as a value unless it reads as an option.
bool looks_like_option(std::string_view s) {
    // "--" always counts as an option, so it is never taken as a value; a lone "-" is taken as a
    // value.
    return s == "--" || (s.size() > 1 && s[0] == '-' && !is_negative_number(s));
}

StyledText quoted(std::string_view before, std::string_view thing, Style style,
                  std::string_view after) {
    StyledText out;
    return out.add(std::string(before) + "'")
        .add(lossy_utf8(thing), style)
        .add("'" + std::string(after));
}

// Walks args_ once with the cursor next_, shared across command levels: each nested parse_level
// continues where its parent stopped, and take may advance it further to consume a separate value.
class Parser {
  public:
    Parser(const CommandDef& root, std::span<const std::string> args) : root_(root), args_(args) {}

    ParseOutcome parse() {
        Matches top;
        // The first Exit ends parsing; otherwise the filled-in top-level Matches is the result.
        if (auto exit = parse_level(nullptr, top)) return std::move(*exit);
        return top;
    }

  private:
    const CommandDef& root_;
    std::span<const std::string> args_;
    size_t next_ = 0;

    Exit usage(const CommandDef* sub, const StyledText& message) const {
        return {ExitKind::UsageError, error_page(root_, sub, message)};
    }

    Exit unexpected(const CommandDef* sub, std::string_view arg) const {
        return usage(sub, quoted("unexpected argument ", arg, Style::Invalid, " found"));
    }

    std::optional<Exit> parse_level(const CommandDef* sub, Matches& out) {
        const CommandDef& cmd = sub ? *sub : root_;
        out.command = cmd.name;
        // Ids given at this level; used to reject repeats and to tell finish which options were
        // absent.
        std::set<std::string, std::less<>> seen;
        while (next_ < args_.size()) {
            const std::string& arg = args_[next_++];
            if (arg == "--") {
                // "--" may only end the list: anything after it is an error, as no positional
                // arguments are declared.
                if (next_ < args_.size()) return unexpected(sub, args_[next_]);
                break;
            }
            if (arg.starts_with("--")) {
                size_t eq = arg.find('=');
                // For "--name=value" the name stops before the first "=" and the rest, possibly
                // empty or holding more "=", is the value; eq - 2 is the name length after the two
                // dashes.
                std::string name =
                    arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
                std::optional<std::string> inline_value;
                if (eq != std::string::npos) inline_value = arg.substr(eq + 1);
                if (auto exit = long_option(sub, name, inline_value, seen, out)) return exit;
                continue;
            }
            // A single "-" is neither an option nor a subcommand and falls through to the
            // bare-word checks.
            if (arg.size() > 1 && arg[0] == '-') {
                if (auto exit = short_cluster(sub, arg, seen, out)) return exit;
                continue;
            }
            // Bare words are only subcommand names; at a level with none, any bare word is
            // unexpected.
            if (cmd.subcommands.empty()) return unexpected(sub, arg);
            // help is matched before the declared subcommands are searched.
            if (arg == "help") return help_subcommand();
            auto found = std::find_if(cmd.subcommands.begin(), cmd.subcommands.end(),
                                      [&](const CommandDef& c) { return c.name == arg; });
            if (found == cmd.subcommands.end()) {
                return usage(sub, quoted("unrecognized subcommand ", arg, Style::Invalid, ""));
            }
            // The current level is finished before descending, so its defaults and missing
            // required options are settled, and options after the subcommand name belong to the
            // subcommand.
            if (auto exit = finish(sub, seen, out)) return exit;
            out.subcommand = std::make_unique<Matches>();
            // The subcommand's parse consumes the remaining arguments; control does not come back
            // to this level's loop.
            return parse_level(&*found, *out.subcommand);
        }
        return finish(sub, seen, out);
    }

    std::optional<Exit> long_option(const CommandDef* sub, const std::string& name,
                                    const std::optional<std::string>& inline_value,
                                    std::set<std::string, std::less<>>& seen, Matches& out) {
        const CommandDef& cmd = sub ? *sub : root_;
        // --help is built in at every level; --version only where the command has a version
        // string, otherwise it is looked up among the declared options.
        if (name == "help" || (name == "version" && !cmd.version.empty())) {
            OptionDef builtin = name == "help" ? help_option("") : version_option();
            // "--help=x" and "--version=x" are refused as unexpected values.
            if (inline_value) return unexpected_value(sub, builtin, *inline_value);
            return name == "help" ? help(sub, HelpLength::Long) : version(cmd);
        }
        for (const OptionDef& opt : cmd.options) {
            if (opt.long_name == name) return take(sub, opt, inline_value, seen, out);
        }
        return unexpected(sub, "--" + name);
    }

    std::optional<Exit> short_cluster(const CommandDef* sub, const std::string& arg,
                                      std::set<std::string, std::less<>>& seen, Matches& out) {
        const CommandDef& cmd = sub ? *sub : root_;
        // Each character after the dash is a short option, so flags chain as in "-ab". The first
        // value option takes the rest of the argument as its value ("-ovalue" or "-o=value"), or
        // the next argument when nothing is left, and ends the cluster.
        for (size_t j = 1; j < arg.size(); ++j) {
            char c = arg[j];
            // -h is checked before the declared options, so it always shows the short help.
            if (c == 'h') return help(sub, HelpLength::Short);
            if (c == 'V' && !cmd.version.empty()) return version(cmd);
            auto opt = std::find_if(cmd.options.begin(), cmd.options.end(),
                                    [&](const OptionDef& o) { return o.short_name == c; });
            if (opt == cmd.options.end()) return unexpected(sub, std::string("-") + c);
            std::string rest = arg.substr(j + 1);
            if (!takes_value(*opt)) {
                // "-f=x" on a flag is an unexpected value, while other trailing letters continue
                // the cluster.
                if (rest.starts_with("=")) return unexpected_value(sub, *opt, rest.substr(1));
                if (auto exit = take(sub, *opt, std::nullopt, seen, out)) return exit;
                continue;
            }
            std::optional<std::string> inline_value;
            if (!rest.empty()) inline_value = rest.starts_with("=") ? rest.substr(1) : rest;
            return take(sub, *opt, inline_value, seen, out);
        }
        return std::nullopt;
    }

    std::optional<Exit> take(const CommandDef* sub, const OptionDef& opt,
                             const std::optional<std::string>& inline_value,
                             std::set<std::string, std::less<>>& seen, Matches& out) {
        // Repeats are found by id, so the short and long spelling of one option also count as a
        // repeat.
        if (!seen.insert(opt.id).second) {
            return usage(sub, quoted("the argument ", option_display(opt), Style::Literal,
                                     " cannot be used multiple times"));
        }
        if (!takes_value(opt)) {
            // Reached from long_option for "--flag=value"; short clusters handle "=" on flags
            // themselves.
            if (inline_value) return unexpected_value(sub, opt, *inline_value);
            // A given flag stores true; finish stores false for flags left out.
            out.values[opt.id] = true;
            return std::nullopt;
        }
        std::optional<std::string> text = inline_value;
        // Without an inline value the next argument is consumed unless it reads as an option:
        // "--level -3" takes -3, while "--level --x" reports a missing value.
        if (!text && next_ < args_.size() && !looks_like_option(args_[next_]))
            text = args_[next_++];
        if (!text) {
            StyledText message = quoted("a value is required for ", option_display(opt),
                                        Style::Literal, " but none was supplied");
            // For options with possible values, the missing-value error lists them.
            return usage(sub, message.add(possible_values_line(opt)));
        }
        auto parsed = parse_value(opt, *text);
        if (auto* e = std::get_if<ValueError>(&parsed)) {
            StyledText message = quoted("invalid value ", *text, Style::Invalid, "");
            message.add(quoted(" for ", option_display(opt), Style::Literal, ""));
            // Choice and Bool errors list the possible values; number and float errors give their
            // reason.
            if (e->reason.empty()) {
                message.add(possible_values_line(opt));
            } else {
                message.add(": " + e->reason);
            }
            return usage(sub, message);
        }
        out.values[opt.id] = std::get<Value>(std::move(parsed));
        return std::nullopt;
    }

    Exit unexpected_value(const CommandDef* sub, const OptionDef& opt,
                          std::string_view value) const {
        StyledText message = quoted("unexpected value ", value, Style::Invalid, "");
        message.add(
            quoted(" for ", option_display(opt), Style::Literal, " found; no more were expected"));
        return usage(sub, message);
    }

    // Defaults for absent options, then every missing required option at once.
    std::optional<Exit> finish(const CommandDef* sub,
                               const std::set<std::string, std::less<>>& seen, Matches& out) const {
        const CommandDef& cmd = sub ? *sub : root_;
        for (const OptionDef& opt : cmd.options) {
            // Every flag ends up with a value, true if given and false if not, so callers can read
            // flags without checking presence.
            if (!takes_value(opt) && !seen.contains(opt.id)) out.values[opt.id] = false;
        }
        for (const OptionDef& opt : cmd.options) {
            // Defaults are text parsed by the same value parser; flags and given options are
            // skipped.
            if (seen.contains(opt.id) || !opt.default_text || !takes_value(opt)) continue;
            auto parsed = parse_value(opt, *opt.default_text);
            // A default that does not parse is an error in the definition, not in the user's
            // input, so it goes to panic instead of a usage error.
            if (std::holds_alternative<ValueError>(parsed)) {
                panic(fmt::format("default '{}' of --{} does not parse", *opt.default_text,
                                  opt.long_name));
            }
            out.values[opt.id] = std::get<Value>(std::move(parsed));
        }
        StyledText missing;
        for (const OptionDef& opt : cmd.options) {
            if (opt.required && !seen.contains(opt.id)) {
                missing.add("\n  ").add(option_display(opt), Style::Valid);
            }
        }
        // add drops empty text, so no spans means nothing was missing.
        if (missing.spans.empty()) return std::nullopt;
        StyledText message;
        message.add("the following required arguments were not provided:").add(missing);
        return usage(sub, message);
    }

    Exit help(const CommandDef* sub, HelpLength length) const {
        return {ExitKind::Help, page(root_, sub, length)};
    }

    Exit version(const CommandDef& cmd) const {
        StyledText text;
        return {ExitKind::Version, text.add(fmt::format("{} {}\n", cmd.name, cmd.version))};
    }

    // "help [COMMAND]": the long help of the command named, or of the top level.
    Exit help_subcommand() {
        // Names are looked up only among the root's subcommands, and errors show the help
        // command's usage line.
        const CommandDef* help_cmd = &help_command();
        if (next_ == args_.size()) return help(nullptr, HelpLength::Long);
        const std::string& name = args_[next_++];
        if (looks_like_option(name)) return unexpected(help_cmd, name);
        const CommandDef* target = nullptr;
        // "help help" shows the page of the help subcommand itself.
        if (name == "help") {
            target = help_cmd;
        } else {
            for (const CommandDef& c : root_.subcommands) {
                if (c.name == name) target = &c;
            }
        }
        if (target == nullptr) {
            return usage(help_cmd, quoted("unrecognized subcommand ", name, Style::Invalid, ""));
        }
        // Exactly one name may follow help; a second is reported as an unrecognized subcommand.
        if (next_ < args_.size()) {
            return usage(help_cmd,
                         quoted("unrecognized subcommand ", args_[next_], Style::Invalid, ""));
        }
        return help(target, HelpLength::Long);
    }
};

// ANSI SGR sequences: bold underline for headers, bold for literals, bold red for errors, yellow
// for invalid input, green for valid values.
std::string_view style_start(Style style) {
    switch (style) {
        case Style::Plain:
            return "";
        case Style::Header:
            return "\x1b[1m\x1b[4m";
        case Style::Literal:
            return "\x1b[1m";
        case Style::Error:
            return "\x1b[1m\x1b[31m";
        case Style::Invalid:
            return "\x1b[33m";
        case Style::Valid:
            return "\x1b[32m";
    }
    return "";
}

bool env_set(const char* name) {
    return std::getenv(name) != nullptr;
}

std::optional<std::string_view> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

}  // namespace

// The pointer refers into values and stays valid while this Matches is alive and unchanged; ids
// never given and without a default give null.
const Value* Matches::value_of(std::string_view id) const {
    auto it = values.find(id);
    return it == values.end() ? nullptr : &it->second;
}

StyledText& StyledText::add(std::string text, Style style) {
    // Empty text adds no span, which keeps spans.empty() a test for nothing written.
    if (!text.empty()) spans.emplace_back(style, std::move(text));
    return *this;
}

StyledText& StyledText::add(const StyledText& other) {
    spans.insert(spans.end(), other.spans.begin(), other.spans.end());
    return *this;
}

// Each styled span is closed with a reset, so a style never leaks into the next span or past the
// text.
std::string StyledText::render(bool colors) const {
    std::string out;
    for (const auto& [style, text] : spans) {
        if (!colors || style == Style::Plain) {
            out += text;
        } else {
            out += style_start(style);
            out += text;
            out += "\x1b[0m";
        }
    }
    return out;
}

ParseOutcome parse(const CommandDef& root, std::span<const std::string> args) {
    return Parser(root, args).parse();
}

StyledText help_page(const CommandDef& root, HelpLength length) {
    return page(root, nullptr, length);
}

StyledText usage_error(const CommandDef& root, std::string_view message) {
    StyledText text;
    return error_page(root, nullptr, text.add(std::string(message)));
}

int exit_status(ExitKind kind) {
    // Usage errors give 2; help and version give 0.
    return kind == ExitKind::UsageError ? 2 : 0;
}

bool stream_wants_colors(int fd) {
    // Checked in this order, NO_COLOR beats CLICOLOR_FORCE, which beats CLICOLOR=0 and the
    // terminal test.
    if (auto v = env_value("NO_COLOR"); v && !v->empty()) return false;
    if (auto v = env_value("CLICOLOR_FORCE"); v && *v != "0") return true;
    auto clicolor = env_value("CLICOLOR");
    if (clicolor && *clicolor == "0") return false;
    // A descriptor that is not a terminal gets no colour unless forced.
    if (::isatty(fd) != 1) return false;
    auto term = env_value("TERM");
    return (term && *term != "dumb") || clicolor.has_value() || env_set("CI");
}

int print_exit(const Exit& exit) {
    // Usage errors go to stderr, help and version to stdout, and colour is decided for that same
    // descriptor.
    int fd = exit.kind == ExitKind::UsageError ? STDERR_FILENO : STDOUT_FILENO;
    return write_all(fd, exit.text.render(stream_wants_colors(fd)));
}

}  // namespace cli
