#ifndef SESSION_BOARDFACTORY_H
#define SESSION_BOARDFACTORY_H

#include <memory>
#include <string>
#include <vector>

#include "session/Board.h"

namespace fei4 {

// The board implementation for the link the settings chose (not connected).
std::unique_ptr<Board> makeBoard(const BoardAddress& address);

// The link named so; false when the text names none.
bool linkOfName(const std::string& name, LinkKind& link);
// Every link's name, in the order of the table.
std::vector<std::string> linkNames();

}  // namespace fei4

#endif
