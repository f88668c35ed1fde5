// SPDX-License-Identifier: Apache-2.0
// Copyright the libkivc authors

// The daemon's property store and the parser of its start-up file.
#pragma once

#include <cstddef>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivd {

// The rules for every text that enters the store (set_property, the
// properties file, a scenario's set): a name has no '.', so "name.property"
// splits back at its first '.'; neither part may hold '=', blanks or control
// bytes, since both end up in the key of an event line. A value may hold
// anything but a newline or a NUL. All three are valid UTF-8, so that the
// store never holds a text it cannot answer as UTF-16.
bool isValidName(std::string_view name);
bool isValidProperty(std::string_view property);
bool isValidValue(std::string_view value);

// Not thread safe: the service guards it.
class Properties {
public:
    // The stored value, valid until the next set; null when there is none.
    // Looks up without building a key.
    const std::string* find(std::string_view name, std::string_view property) const;
    void set(const std::string& name, const std::string& property, const std::string& value);
    size_t size() const { return mValues.size(); }
    // "name.property=value", ordered by name, then property.
    std::vector<std::string> lines() const;

private:
    using Key = std::pair<std::string, std::string>;
    struct KeyLess {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return std::pair<std::string_view, std::string_view>(a.first, a.second) <
                   std::pair<std::string_view, std::string_view>(b.first, b.second);
        }
    };
    std::map<Key, std::string, KeyLess> mValues;
};

// One line of a properties file, without its newline.
struct PropsLine {
    enum class Kind { Skip, Entry, Malformed };
    Kind kind = Kind::Skip;
    std::string name;
    std::string property;
    std::string value;
    std::string error;  // why a malformed line is refused
};

// "name.property=value": the key ends at the first '=', the name at the key's
// first '.'. Blank lines and lines whose first non-blank byte is '#' are
// skipped; a trailing '\r' is dropped so CRLF files load too. Nothing else is
// trimmed. An entry must keep the rules above.
PropsLine parsePropsLine(std::string_view line);

// Loads every entry into `props`; a later entry for the same key wins. On the
// first malformed line stops and fills `error` with "SOURCE:LINE: reason".
bool loadProps(std::istream& in, const std::string& source, Properties* props, std::string* error);
bool loadPropsFile(const std::string& path, Properties* props, std::string* error);

}  // namespace kivd
