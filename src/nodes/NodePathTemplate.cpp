/*
 * Replaces "$name$" placeholders in a path with stored values. setParameter fills a map keyed by
 * the full placeholder text, and expand walks the regex matches over the path and looks each one
 * up in that map.
 */
#include "nodes/NodePathTemplate.h"

#include <boost/regex.hpp>

namespace talvo {

namespace {

// Compiled once on first use; a function-local static is initialised safely when two devices
// expand their first path at the same time, and only read afterwards.
const boost::regex& placeholderPattern() {
    static const boost::regex pattern(R"(\$.+?\$)", boost::regex::perl);
    return pattern;
}

}  // namespace

NodePathTemplate::NodePathTemplate(const std::string& name, const std::string& value) {
    setParameter(name, value);
}

void NodePathTemplate::setParameter(const std::string& name, const std::string& value) {
    parameters_["$" + name + "$"] = value;
}

void NodePathTemplate::setParameter(const std::string& name, uint32_t value) {
    setParameter(name, std::to_string(value));
}

void NodePathTemplate::setParameter(const std::string& name, int32_t value) {
    setParameter(name, std::to_string(value));
}

void NodePathTemplate::setParameter(const std::string& name, uint64_t value) {
    setParameter(name, std::to_string(value));
}

std::string NodePathTemplate::expand(const std::string& path) const {
    std::string result;
    result.reserve(path.size());
    // copiedUpTo marks the end of the text already copied. Each match first copies the gap before
    // it, and the tail is copied after the loop.
    auto copiedUpTo = path.begin();
    // Matches are found in the input path, not in result, so an inserted value that contains
    // dollar signs is never expanded again.
    boost::sregex_iterator it(path.begin(), path.end(), placeholderPattern());
    for (const boost::sregex_iterator end; it != end; ++it) {
        const boost::smatch& match = *it;
        result.append(copiedUpTo, match[0].first);
        auto found = parameters_.find(match.str(0));
        if (found != parameters_.end()) {
            result += found->second;
        } else {
            // An unknown placeholder is copied unchanged, so "/$x$/A" with no x set stays
            // "/$x$/A".
            result.append(match[0].first, match[0].second);
        }
        copiedUpTo = match[0].second;
    }
    result.append(copiedUpTo, path.end());
    return result;
}

}  // namespace talvo
