// SPDX-FileCopyrightText: 2026 The keyresp authors
// SPDX-License-Identifier: MIT
#include "verifier/config_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

// Reads a configuration made of a main file and the .conf files in the directory named after it
// with ".d", and puts a file and line to what is wrong in them. config_path takes the last
// --config on the command line, or gives an empty path. layered_config hands CLI11 a reader that
// parses each of config_files and folds the results with merged_config. located, set_twice and
// unclosed_quote read the same files again as plain lines, because the merged items do not tell
// which file or line they came from.
std::string config_path(int argc, const char* const* argv)
{
    std::string path;
    for (int i = 1; i < argc; i++) {
        const std::string word = argv[i];
        if (word == "--config" && i + 1 < argc) {
            path = argv[i + 1];
        } else if (word.rfind("--config=", 0) == 0) {
            path = word.substr(9);
        }
    }
    return path;
}

// The main file comes first, whether it exists or not, then the drop-ins in order of name.
// merged_config lets a later file win, so this order decides which value holds.
std::vector<std::string> config_files(const std::string& path)
{
    std::vector<std::string> files{path};
    std::vector<std::string> drop_ins;
    std::error_code ec;
    // With the error code given, a missing directory yields an empty range instead of an
    // exception: no drop-ins is a normal case.
    for (const auto& entry : std::filesystem::directory_iterator(path + ".d", ec)) {
        if (entry.path().extension() == ".conf" && entry.is_regular_file(ec)) {
            drop_ins.push_back(entry.path().string());
        }
    }
    // A directory is listed in no set order. The sort compares characters, not numbers, so
    // 10-a.conf comes before 9-b.conf.
    std::sort(drop_ins.begin(), drop_ins.end());
    files.insert(files.end(), drop_ins.begin(), drop_ins.end());
    return files;
}

// Folds the items of all files into one per full name, kept where the name first stood. With
// threads = 4 in the main file and threads = 8 in a drop-in, one item with 8 is left; a repeatable
// option gathers the values of both.
std::vector<CLI::ConfigItem> merged_config(const std::vector<std::vector<CLI::ConfigItem>>& files,
                                           const std::set<std::string>& repeatable)
{
    std::vector<CLI::ConfigItem> out;
    std::map<std::string, size_t> at;  // each name's item in `out`, where it first stood
    for (const std::vector<CLI::ConfigItem>& items : files) {
        for (const CLI::ConfigItem& item : items) {
            const std::string name = item.fullname();
            const auto seen = at.find(name);
            if (seen == at.end()) {
                at.emplace(name, out.size());
                out.push_back(item);
            } else if (repeatable.contains(item.name)) {
                auto& inputs = out[seen->second].inputs;
                inputs.insert(inputs.end(), item.inputs.begin(), item.inputs.end());
            } else {
                out[seen->second].inputs = item.inputs;
            }
        }
    }
    // An empty value of a repeatable option ("fleet-key =") drops the
    // values before it, as an empty ExecStart= does in a systemd drop-in:
    // a drop-in can so replace the shipped file's key rather than add one.
    for (CLI::ConfigItem& item : out) {
        if (!repeatable.contains(item.name)) {
            continue;
        }
        // Values a, empty, b leave only b; an empty value at the end leaves none.
        std::vector<std::string> kept;
        for (const std::string& value : item.inputs) {
            if (value.empty()) {
                kept.clear();
            } else {
                kept.push_back(value);
            }
        }
        item.inputs = kept;
    }
    // One with none left is not given at all.
    std::erase_if(out, [&](const CLI::ConfigItem& item) {
        return repeatable.contains(item.name) && item.inputs.empty();
    });
    return out;
}

namespace {

// CLI11's own reader for each file, the merge over them all.
class layered final : public CLI::ConfigBase {
public:
    layered(std::string path, std::set<std::string> repeatable) : path_(std::move(path)), repeatable_(std::move(repeatable)) {}

    std::vector<CLI::ConfigItem> from_config(std::istream& input) const override
    {
        // The stream is the main file, already opened by the caller, so the loop below starts at
        // 1. The base's reader is called by its qualified name, as a plain call would come back to
        // this override.
        std::vector<std::vector<CLI::ConfigItem>> files{CLI::ConfigBase::from_config(input)};
        const std::vector<std::string> all = config_files(path_);
        for (size_t i = 1; i < all.size(); i++) {
            std::ifstream drop_in(all[i]);
            // A drop-in that was listed but cannot be opened stops the reading, rather than
            // leaving its settings out unnoticed.
            if (!drop_in) {
                throw CLI::FileError::Missing(all[i]);
            }
            files.push_back(CLI::ConfigBase::from_config(drop_in));
        }
        return merged_config(files, repeatable_);
    }

private:
    std::string path_;
    std::set<std::string> repeatable_;
};

}  // namespace

// The path must be that of the file CLI11 opens itself: the reader uses it only to find the
// drop-ins beside it.
std::shared_ptr<CLI::Config> layered_config(const std::string& path, const std::set<std::string>& repeatable)
{
    return std::make_shared<layered>(path, repeatable);
}

namespace {

std::string trimmed(const std::string& text)
{
    // The carriage return is among the trimmed characters because getline leaves it at the end of
    // a line that closes with CR LF.
    const size_t from = text.find_first_not_of(" \t\r");
    if (from == std::string::npos) {
        return "";
    }
    return text.substr(from, text.find_last_not_of(" \t\r") - from + 1);
}

// An option's long name as a file or a message may write it: fleet_key,
// --fleet-key and fleet-key are one.
std::string option_name(std::string text)
{
    while (!text.empty() && text.front() == '-') {
        text.erase(0, 1);
    }
    std::replace(text.begin(), text.end(), '_', '-');
    return text;
}

// The configuration file's NAME = VALUE lines: the name and the line's
// number.
std::vector<std::pair<std::string, size_t>> config_names(const std::string& path)
{
    std::vector<std::pair<std::string, size_t>> out;
    std::ifstream file(path);
    size_t number = 0;
    for (std::string line; std::getline(file, line);) {
        // Counted before blank lines and comments are skipped, so that the number is the one an
        // editor shows.
        number++;
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#' || text[0] == ';' || text[0] == '[') {
            continue;
        }
        // Without an equals sign find gives npos and substr takes the whole text, so a bare name
        // is listed too.
        out.emplace_back(option_name(trimmed(text.substr(0, text.find('=')))), number);
    }
    return out;
}

// A parse error's option, as the message names it: "--threads: ..." or
// CLI11's "INI was not able to parse NAME" for a name that is no option.
std::string named_in(const std::string& message, bool* unknown)
{
    static const std::string NOT_PARSED = "INI was not able to parse ";
    const size_t at = message.find(NOT_PARSED);
    if (at != std::string::npos) {
        *unknown = true;
        return option_name(trimmed(message.substr(at + NOT_PARSED.size())));
    }
    *unknown = false;
    const size_t dashes = message.find("--");
    if (dashes == std::string::npos) {
        return "";
    }
    // The name ends at the first character an option cannot have: "--threads: ..." is cut at the
    // colon, and option_name makes it threads.
    const size_t end = message.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", dashes + 2);
    return option_name(message.substr(dashes, end == std::string::npos ? std::string::npos : end - dashes));
}

bool on_command_line(int argc, const char* const* argv, const std::string& name)
{
    for (int i = 1; i < argc; i++) {
        const std::string word = argv[i];
        // Matches "--threads" alone or with "=" after it, so that a longer option with the same
        // beginning is not taken for it.
        if (word == "--" + name || word.rfind("--" + name + "=", 0) == 0) {
            return true;
        }
    }
    return false;
}
}  // namespace

// Puts file and line before a parse error if the option it names is found in a configuration file.
// With no path, no name in the message, or the option on the command line too, the message is
// returned with only the hint at --help.
std::string located(const std::string& message, int argc, const char* const* argv, const std::string& path)
{
    const std::string see_help = message + " (keyresp-verifier --help lists the options)";
    if (path.empty()) {
        return see_help;
    }
    bool unknown = false;
    const std::string name = named_in(message, &unknown);
    if (name.empty() || on_command_line(argc, argv, name)) {
        return see_help;
    }
    for (const std::string& file : config_files(path)) {
        for (const auto& [key, line] : config_names(file)) {
            if (key == name) {
                const std::string where = file + ":" + std::to_string(line) + ": ";
                // For an unknown name CLI11's wording is replaced; any other message is kept whole
                // behind the place, as in "FILE:7: --threads: ...".
                return unknown ? where + name +
                                     " is not an option of keyresp-verifier (keyresp-verifier --help lists them)"
                               : where + message;
            }
        }
    }
    return see_help;
}

namespace {

std::string unclosed_quote_in(const std::string& path)
{
    std::ifstream file(path);
    size_t number = 0;
    for (std::string line; std::getline(file, line);) {
        number++;
        const std::string text = trimmed(line);
        const size_t equals = text.find('=');
        if (text.empty() || text[0] == '#' || text[0] == ';' || equals == std::string::npos) {
            continue;
        }
        const std::string value = trimmed(text.substr(equals + 1));
        // A lone quote character is both first and last in its value, so the size is checked as
        // well: one character cannot open and close.
        if (!value.empty() && (value[0] == '"' || value[0] == '\'') &&
            (value.size() < 2 || value.back() != value[0])) {
            return path + ":" + std::to_string(number) + ": the value of " + option_name(trimmed(text.substr(0, equals))) +
                   " has no closing " + (value[0] == '"' ? "double" : "single") + " quote";
        }
    }
    return "";
}

}  // namespace

// Gives the complaint about the first option set twice in one file, or an empty string if there is
// none. Names come normalized from config_names, so fleet_key and fleet-key count as one, and the
// names in repeatable must be written with hyphens to match.
std::string set_twice(const std::string& path, const std::set<std::string>& repeatable)
{
    for (const std::string& file : config_files(path)) {
        // A new map for each file: the same name in the main file and in a drop-in is an override,
        // not a mistake.
        std::map<std::string, size_t> first;
        for (const auto& [name, line] : config_names(file)) {
            if (repeatable.contains(name)) {
                continue;
            }
            const auto [at, fresh] = first.emplace(name, line);
            if (!fresh) {
                std::string again;
                for (const std::string& r : repeatable) {
                    again += (again.empty() ? "" : " and ") + r;
                }
                return file + ":" + std::to_string(line) + ": " + name + " is set again (first on line " +
                       std::to_string(at->second) + "); only " + again + " may be given more than once";
            }
        }
    }
    return "";
}

// Stops at the first file with such a value, the main file before its drop-ins; an empty string
// means that none was found.
std::string unclosed_quote(const std::string& path)
{
    for (const std::string& file : config_files(path)) {
        if (std::string quote = unclosed_quote_in(file); !quote.empty()) {
            return quote;
        }
    }
    return "";
}
