/*
 * Maps each link kind to its name and its board implementation through one table, so that naming a
 * link, parsing a name and building a board all go through the same entries in the same order.
 */
#include "session/BoardFactory.h"

#include "session/CommandLinkBoard.h"
#include "session/RegisterLinkBoard.h"

namespace fei4 {

namespace {

// Each table entry's make points at one instance of this, which builds that implementation with
// its default constructor.
template <typename Implementation>
std::unique_ptr<Board> make() {
  return std::make_unique<Implementation>();
}

struct BoardKind {
  LinkKind link;
  const char* name;
  std::unique_ptr<Board> (*make)();
};

// One line per kind of board.
constexpr BoardKind kBoardKinds[] = {
    {LinkKind::kCommand, "command", make<CommandLinkBoard>},
    {LinkKind::kRegister, "register", make<RegisterLinkBoard>},
};

}  // namespace

const char* linkName(LinkKind link) {
  for (const BoardKind& kind : kBoardKinds) {
    if (kind.link == link) return kind.name;
  }
  // A link kind with no table entry gets "?" instead of a null pointer.
  return "?";
}

bool linkOfName(const std::string& name, LinkKind& link) {
  for (const BoardKind& kind : kBoardKinds) {
    if (name == kind.name) {
      link = kind.link;
      return true;
    }
  }
  return false;
}

std::vector<std::string> linkNames() {
  std::vector<std::string> names;
  for (const BoardKind& kind : kBoardKinds) names.emplace_back(kind.name);
  return names;
}

std::unique_ptr<Board> makeBoard(const BoardAddress& address) {
  for (const BoardKind& kind : kBoardKinds) {
    if (kind.link == address.link) return kind.make();
  }
  // The board is only constructed here and nothing is connected; a link with no entry gives
  // nullptr.
  return nullptr;
}

}  // namespace fei4
