/*
 * Turns user path texts into matching rules over registered node paths. escapeExpression keeps
 * letters, digits, slashes and underscores and writes every other byte as a hex escape. It hands
 * each run of asterisks to a callback, which wildcardToRegex and listingExpression fill with their
 * own rules. PathPattern compiles the result case-insensitively, and listNodePaths matches it
 * against every node to build a newline-joined listing.
 */
#include "devices/NodePaths.h"

#include <cctype>
#include <cstdio>
#include <set>
#include <vector>

#include "foundation/QVException.h"

namespace talvo {

std::string upperCasePath(const std::string& path) {
    std::string upper(path);
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return upper;
}

namespace impl {

namespace {

bool isPlainPathCharacter(unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '_';
}

// The path's characters as literals of an expression; runs of "*" are handed to `wildcard`
// with their length.
template <class Wildcard>
std::string escapeExpression(const std::string& path, Wildcard wildcard) {
    std::string expression;
    expression.reserve(path.size() * 2);
    for (std::size_t i = 0; i < path.size();) {
        const unsigned char c = static_cast<unsigned char>(path[i]);
        if (c == '*') {
            std::size_t run = 1;
            // The whole run of asterisks is measured first, so the callback sees its length,
            // whether it ends the path, and the index of the character after it.
            while (i + run < path.size() && path[i + run] == '*') {
                ++run;
            }
            expression += wildcard(run, i + run == path.size(), i + run);
            i += run;
            continue;
        }
        if (isPlainPathCharacter(c)) {
            expression += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x{%02X}", c);
            expression += hex;
        }
        ++i;
    }
    return expression;
}

// n wildcards in a row, each one or more characters of one element, as one bounded repeat:
// the same language without the backtracking of n separate groups.
std::string oneOrMore(std::size_t count) {
    // Three wildcards give [^\/]{3,}: three or more characters of one element.
    return count == 1 ? std::string("[^\\/]+") : "[^\\/]{" + std::to_string(count) + ",}";
}

}  // namespace

PathPattern::PathPattern(const std::string& expression) {
    try {
        // A malformed expression leaves valid_ false, and every later fullMatch then answers false
        // instead of throwing.
        regex_.assign(expression, boost::regex::perl | boost::regex::icase);
        valid_ = true;
    } catch (const std::exception&) {
        valid_ = false;
    }
}

bool PathPattern::fullMatch(const std::string& path) const {
    boost::smatch groups;
    return fullMatch(path, groups);
}

bool PathPattern::fullMatch(const std::string& path, boost::smatch& groups) const {
    if (!valid_) {
        return false;
    }
    try {
        return boost::regex_match(path, groups, regex_);
    } catch (const std::exception&) {
        return false;  // complexity or memory limit of the matcher
    }
}

uint32_t findAddress(const PathIndex& index, const std::string& path) {
    auto it = index.find(path);
    if (it == index.end()) {
        QV_THROW(QVNotFoundException("Path " + path + " not found."));
    }
    return it->second;
}

PathPattern wildcardToRegex(const std::string& path, bool openEnd) {
    bool endsInWildcard = false;
    std::string expression =
        escapeExpression(path, [&](std::size_t run, bool atEnd, std::size_t) -> std::string {
            if (openEnd && atEnd) {
                // The last wildcard becomes the open end.
                endsInWildcard = true;
                return (run > 1 ? oneOrMore(run - 1) : std::string()) + ".*";
            }
            return oneOrMore(run);
        });
    if (openEnd && !endsInWildcard) {
        // An open end without a trailing wildcard appends .*, so /A also matches /AB and /A/C.
        expression += ".*";
    }
    return PathPattern(expression);
}

void forEachSubtreeNode(const PathIndex& index, const std::string& path,
                        const std::function<void(uint32_t)>& function) {
    // An exact match is visited alone; otherwise every key under path plus a slash is visited as
    // one ordered range. For /A, the keys /A/B and /A/C come before /AB, where the loop stops
    // because / sorts before B.
    auto exact = index.find(path);
    if (exact != index.end()) {
        function(exact->second);
        return;
    }
    const std::string prefix = path + "/";
    for (auto it = index.lower_bound(prefix);
         it != index.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        function(it->second);
    }
}

std::string listingExpression(const std::string& path) {
    std::string upper = upperCasePath(path);
    // The root and an empty path both become an empty expression. Other paths get one leading
    // slash and lose one trailing slash, so dev/ becomes /DEV.
    if (upper == "/") {
        upper.clear();
    }
    if (!upper.empty()) {
        if (upper[0] != '/') {
            upper.insert(upper.begin(), '/');
        }
        if (upper.size() > 1 && upper.back() == '/') {
            upper.pop_back();
        }
    }
    // "*/" is one or more characters of an element, "*" elsewhere any number, and a final "*"
    // at least one: a run of wildcards means the same as one.
    return escapeExpression(upper, [&](std::size_t, bool atEnd, std::size_t next) -> std::string {
        if (atEnd) {
            return "[^/]+";
        }
        if (upper[next] == '/') {
            return "[^/]+";
        }
        return "[^/]*";
    });
}

std::string listNodePaths(const NodeMap& nodes, const std::string& expression, uint32_t flags,
                          const ListNodesConditionBase& condition) {
    // Group 1 is the listed level itself, and group 2 is whatever follows below it.
    const PathPattern pattern("^(" + expression + ")(/.*)?");
    if ((flags & LISTFLAG_WRITABLE) != 0) {
        flags |= LISTFLAG_NODESONLY;
    }
    const bool deep = (flags & LISTFLAG_DEEP) != 0;
    const bool fullPath = (flags & LISTFLAG_FULLPATH) != 0;
    const bool nodesOnly = (flags & LISTFLAG_NODESONLY) != 0;
    const bool writable = (flags & LISTFLAG_WRITABLE) != 0;

    std::multimap<uint32_t, std::string> listed;  // registration order, then order met
    std::set<std::string> seen;
    boost::smatch groups;
    for (const auto& entry : nodes) {
        const std::shared_ptr<NodeBase>& node = entry.second;
        if (!node || !condition.test(node)) {
            continue;
        }
        if (writable && (node->flags & (NODEFLAG_READONLY | NODEFLAG_NOSETTING)) != 0) {
            continue;
        }
        if (!pattern.fullMatch(node->path, groups)) {
            continue;
        }
        // A node whose path is the level itself is listed once, under the level's last element or
        // in full with LISTFLAG_FULLPATH.
        std::string level = groups[1].str();
        if (!groups[2].matched) {
            if (seen.insert(level).second) {
                const std::size_t slash = level.rfind('/');
                listed.emplace(node->number, fullPath || slash == std::string::npos
                                                 ? level
                                                 : level.substr(slash + 1));
            }
            continue;
        }
        const std::string rest = groups[2].str();
        std::vector<std::string> pieces;
        std::size_t start = 0;
        // Since the rest begins with a slash, pieces[0] is always empty and pieces[1] is the first
        // child element.
        for (;;) {
            const std::size_t slash = rest.find('/', start);
            pieces.push_back(rest.substr(start, slash - start));
            if (slash == std::string::npos) {
                break;
            }
            start = slash + 1;
        }
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::string& piece = pieces[i];
            // For level /DEV and node /DEV/A/B the pieces are empty, A and B. A shallow listing
            // adds only A and a deep one adds A and B. With nodes only, just the last piece
            // counts, so a shallow nodes-only listing adds nothing for this node. Empty pieces
            // from doubled slashes are skipped.
            if (piece.empty() || !(deep || i == 1)) {
                continue;
            }
            level += "/" + piece;
            if ((!nodesOnly || i + 1 == pieces.size()) && seen.insert(level).second) {
                listed.emplace(node->number, fullPath ? level : piece);
            }
        }
    }
    // Items come out by node number, then in the order met, joined by newlines with none at the
    // end; no match gives an empty text.
    std::string text;
    bool first = true;
    for (const auto& item : listed) {
        if (!first) {
            text += '\n';
        }
        first = false;
        text += item.second;
    }
    return text;
}

}  // namespace impl
}  // namespace talvo
