#pragma once
// Paths from clients against a device's path index: upper-casing, exact and subtree look-ups,
// wildcards and the node listing. Client paths arrive as sent, so every regular expression made
// from one matches its characters literally, apart from the "*" wildcard, and a pattern that
// cannot be compiled or run matches nothing.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/regex.hpp>

#include "nodes/NodeRegistry.h"

namespace talvo {

// Path (upper case, as registered) to node address.
using PathIndex = std::map<std::string, uint32_t>;

// Listing flags.
constexpr uint32_t LISTFLAG_DEEP = 0x1;       // every level below the listed path
constexpr uint32_t LISTFLAG_FULLPATH = 0x2;   // full paths instead of single names
constexpr uint32_t LISTFLAG_NODESONLY = 0x4;  // only paths of nodes, no intermediate levels
constexpr uint32_t LISTFLAG_WRITABLE = 0x8;   // only settings; implies LISTFLAG_NODESONLY

// Every byte upper-cased on its own in the C locale; bytes from 0x80 up stay as they are.
std::string upperCasePath(const std::string& path);

namespace impl {

// Node filter of a listing. The base lets every node pass.
class ListNodesConditionBase {
  public:
    virtual ~ListNodesConditionBase() = default;
    virtual bool test(const std::shared_ptr<NodeBase>& node) const { return true; }
};

// A compiled client pattern; matches nothing when it could not be compiled, and a match that
// exceeds the matcher's complexity limit counts as no match.
class PathPattern {
  public:
    explicit PathPattern(const std::string& expression);
    bool fullMatch(const std::string& path) const;
    // Full match with the two groups of a listing pattern; false when nothing matched.
    bool fullMatch(const std::string& path, boost::smatch& groups) const;

  private:
    boost::regex regex_;
    bool valid_ = false;
};

// The address stored for the path; QVNotFoundException "Path " + path + " not found.".
uint32_t findAddress(const PathIndex& index, const std::string& path);

// Every "*" (one or more characters other than "/") and, with openEnd, anything after the last
// wildcard or the path: the expression for a whole-path match. The path is upper case.
PathPattern wildcardToRegex(const std::string& path, bool openEnd);

// Calls function with the address of the path itself when the index holds it, else with the
// address of every entry below path + "/".
void forEachSubtreeNode(const PathIndex& index, const std::string& path,
                        const std::function<void(uint32_t)>& function);

// Steps 1 and 2 of a listing: the upper-cased, normalised path with its wildcards turned into
// the expression text (empty for the whole tree).
std::string listingExpression(const std::string& path);

// The listing of the nodes under the converted path (see listingExpression), "\n"-joined in
// registration order.
std::string listNodePaths(const NodeMap& nodes, const std::string& expression, uint32_t flags,
                          const ListNodesConditionBase& condition);

}  // namespace impl
}  // namespace talvo
