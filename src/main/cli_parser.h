// A small declarative command-line parser: commands are tables of option
// declarations (value kind, default text, required mark, help), parsed into typed
// values by id. It also renders the help pages and the usage errors, coloured as
// the environment and the target stream allow.
//
// Rules it enforces: options only at the level where they are declared (the first
// bare word names a subcommand, and the rest belongs to it), every option at most
// once, exactly one value per value option ("--opt value", "--opt=value",
// "-o value", "-ovalue"), absent options with a default get their default text
// parsed by the same value parser, and all missing required options are reported
// together.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

enum class ValueKind {
    Flag,    // no value: present means true
    Path,    // any text, taken as a file-system path
    Text,    // any text
    I32,     // decimal, parsed as 64-bit and range-checked
    U32,     // decimal, parsed as 64-bit and range-checked
    F32,     // standard float syntax, also inf, infinity and nan in any case
    Bool,    // exactly "true" or "false"
    Choice,  // one of possible_values, matched exactly
};

struct PossibleValue {
    std::string name;
    std::string help;  // shown in the long help only
};

struct OptionDef {
    std::string id;  // the record field the value is for
    char short_name = 0;
    std::string long_name;
    std::string value_name;  // empty for flags
    ValueKind kind = ValueKind::Flag;
    std::optional<std::string> default_text;
    bool required = false;
    std::string help;
    std::vector<PossibleValue> possible_values;  // Choice only
};

struct CommandDef {
    std::string name;
    std::string about;
    std::string version;  // empty: no -V/--version
    std::vector<OptionDef> options;
    std::vector<CommandDef> subcommands;  // non-empty adds the "help" subcommand
};

// Flags hold bool; paths, texts and choices their text; numbers their typed value.
using Value = std::variant<bool, int32_t, uint32_t, float, std::string>;

// The parse of one command level: every given or defaulted option by id, and the
// subcommand's own parse when one was named.
struct Matches {
    std::string command;
    std::map<std::string, Value, std::less<>> values;
    std::unique_ptr<Matches> subcommand;

    const Value* value_of(std::string_view id) const;
};

// Text in spans of one style each; colours are applied only when printed.
enum class Style { Plain, Header, Literal, Error, Invalid, Valid };

struct StyledText {
    std::vector<std::pair<Style, std::string>> spans;

    StyledText& add(std::string text, Style style = Style::Plain);
    StyledText& add(const StyledText& other);
    std::string render(bool colors) const;
};

enum class ExitKind { Help, Version, UsageError };

// The parse ended the run: help or version for stdout (status 0), or a usage error
// for stderr (status 2).
struct Exit {
    ExitKind kind;
    StyledText text;
};

using ParseOutcome = std::variant<Matches, Exit>;

// Parses the arguments after the program name against the definition.
ParseOutcome parse(const CommandDef& root, std::span<const std::string> args);

enum class HelpLength { Short, Long };

// The help page of the top-level command (-h: short, --help: long).
StyledText help_page(const CommandDef& root, HelpLength length);

// A usage error in the parser's own layout, with the top-level usage line.
StyledText usage_error(const CommandDef& root, std::string_view message);

int exit_status(ExitKind kind);

// Colours for help and usage texts on this descriptor: NO_COLOR (non-empty) turns
// them off, CLICOLOR_FORCE (not "0") on, CLICOLOR=0 off; otherwise they are on for
// a terminal when TERM is set and not "dumb", CLICOLOR is set, or CI is set.
bool stream_wants_colors(int fd);

// Writes the text of an exit to its stream; returns 0 or the errno of the failure.
int print_exit(const Exit& exit);

}  // namespace cli
