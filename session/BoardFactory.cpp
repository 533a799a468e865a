#include "session/BoardFactory.h"

#include "session/CommandLinkBoard.h"
#include "session/RegisterLinkBoard.h"

namespace fei4 {

std::unique_ptr<Board> makeBoard(const BoardAddress& address) {
  switch (address.link) {
    case LinkKind::kCommand: return std::make_unique<CommandLinkBoard>();
    case LinkKind::kRegister: return std::make_unique<RegisterLinkBoard>();
  }
  return nullptr;
}

}  // namespace fei4
