#ifndef DATA_TOTCODE_H
#define DATA_TOTCODE_H

// The 4-bit ToT code of a hit record turned into the time over threshold in
// 25 ns units, under the chip's HitDiscCnfg (register 26 bits 1-0). Codes
// 0..13 stand for ToT - HitDiscCnfg - 1. Code 14 marks a hit at or under
// HitDiscCnfg: it is given the largest ToT it can stand for, HitDiscCnfg,
// and 1 when that is 0 (the chip should not send 14 then, but a hit it did
// send is kept rather than dropped). Code 15 (no hit) never reaches here.
// Results are capped at 16, the largest ToT the coding can express.

namespace fei4 {

constexpr int kLargestTot = 16;

constexpr int totOfCode(int code, int hitDiscConfig) {
  const int tot = code <= 13 ? code + hitDiscConfig + 1 : (hitDiscConfig > 1 ? hitDiscConfig : 1);
  return tot < kLargestTot ? tot : kLargestTot;
}

}  // namespace fei4

#endif
