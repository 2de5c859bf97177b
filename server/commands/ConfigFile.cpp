// The configuration file: the command line's options as "key = value" lines.

#include "server/commands/ConfigFile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

namespace wh::server {
namespace {

// Strips spaces, tabs and carriage returns from both ends; a blank text gives "". "  port = 8 \r"
// gives "port = 8".
std::string Trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t\r") + 1 - first);
}

} // namespace

void ApplyConfigFile(CLI::App& app, const std::string& path)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read the configuration file " + path + ": " + std::strerror(errno));
    }
    std::map<std::string, int> seen;
    std::string line;
    // Every line is counted, blank and comment lines too, so "path:N:" in a message names the
    // file's real line.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const std::string text = Trim(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos) {
            throw std::runtime_error(where + "\"key = value\" expected, not \"" + text + "\"");
        }
        const std::string key = Trim(text.substr(0, equals));
        std::string value = Trim(text.substr(equals + 1));
        // One pair of enclosing quotes is removed after trimming, so "\" x \"" keeps its spaces as
        // " x ".
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        // An empty key, "config", "help" or one starting with '-' is refused as unknown; any other
        // becomes its long option, "listen" giving "--listen".
        CLI::Option* option = key.empty() || key == "config" || key == "help" || key.front() == '-'
            ? nullptr
            : app.get_option_no_throw("--" + key);
        if (!option) {
            throw std::runtime_error(where + "unknown key \"" + key + "\"");
        }
        // Checked before the command line's count, so a key twice in the file is an error even
        // when the command line gave it.
        if (const auto [earlier, first] = seen.emplace(key, number); !first) {
            throw std::runtime_error(where + "\"" + key + "\" was given already on line "
                                     + std::to_string(earlier->second));
        }
        if (option->count() > 0) {
            continue; // given on the command line
        }
        // The value is applied as if it had been parsed from the command line; a CLI error is
        // reported with the file and line.
        try {
            option->add_result(value);
            option->run_callback();
        } catch (const CLI::Error& error) {
            throw std::runtime_error(where + "bad value for \"" + key + "\": " + error.what());
        }
    }
}

} // namespace wh::server
