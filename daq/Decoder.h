#ifndef DAQ_DECODER_H
#define DAQ_DECODER_H

#include <cstdint>
#include <iosfwd>

// Splits one 24-bit FE-I4B data record (three bytes, most significant first)
// into its fields. A decode writes only the fields of the record kind it
// finds, plus mRecordHeader (and mRecordType for a non-hit record); every
// other field keeps its value until clear().
//
// Record kinds by bits 23-19 (the header) and 18-16 (the type):
//   header 29, type 1: data header   (trigger ID, BC ID)
//   header 29, type 2: address record (register type, address)
//   header 29, type 4: value record   (value)
//   header 29, type 7: service record (service code, service data)
//   header 29, other types: not defined, reported as an error
//   any other header: hit record (column, row, two ToT values)
//
// The data-header fields kept here are narrower than the chip's own layout
// (flag bit 15, LV1ID bits 14-10, BCID bits 9-0), which the batch decoder
// data/RecordBatch.h reads; register read-back, this decoder's use, needs
// only the address and value records, which both split alike.
class Decoder {
 public:
  Decoder();
  ~Decoder();

  void clear();
  // Reads exactly three bytes from data; always returns 0.
  int decode(char const* data);
  // Writes the fields of the last decoded record kind.
  void info(std::ostream& os) const;

  uint16_t mChipID;
  uint16_t mRecordHeader;
  uint16_t mRecordType;
  uint16_t mTriggerID;
  uint16_t mBCID;
  uint16_t mColumn;
  uint16_t mRow;
  uint16_t mToTTop;
  uint16_t mToTBottom;
  uint16_t mRegType;
  uint16_t mAddress;
  uint16_t mValue;
  uint16_t mServiceCode;
  uint16_t mServiceData;
};

#endif
