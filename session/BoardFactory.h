#ifndef SESSION_BOARDFACTORY_H
#define SESSION_BOARDFACTORY_H

#include <memory>

#include "session/Board.h"

namespace fei4 {

// The board implementation for the link the settings chose (not connected).
std::unique_ptr<Board> makeBoard(const BoardAddress& address);

}  // namespace fei4

#endif
