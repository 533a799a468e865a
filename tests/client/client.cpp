// Uses one class of each installed library, including both builds of the
// detector model, and prints what they hold.
#include <iostream>

#include "comm/CommandSet.h"
#include "daq/Decoder.h"
#include "daq/System.h"
#include "standalone/System.h"

int main() {
  CommandSet packet;
  const char payload[2] = {0x12, 0x34};
  packet.setPayload(payload, 2);
  std::cout << "packet size " << packet.packetSize() << std::endl;

  Decoder decoder;
  const char record[3] = {static_cast<char>(0xEC), 0x12, 0x34};
  decoder.decode(record);
  std::cout << "value " << decoder.mValue << std::endl;

  int ids[] = {1, 2};
  System vantor;
  vantor.createModules(ids, 2);
  vantor.createChips(2, ids, 2);
  orlith::System orlith;
  orlith.createModules(ids, 1);
  std::cout << "chips " << vantor.numberOfChips() << " modules " << orlith.numberOfModules() << std::endl;
  return 0;
}
