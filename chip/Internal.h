#ifndef CHIP_INTERNAL_H
#define CHIP_INTERNAL_H

// Marks a type of the chip layer hidden wherever its header is included:
// what the public libraries instantiate or describe with it (templates,
// type information of the sanitizers) then stays hidden with it instead of
// joining their exports.
#define FEI4_INTERNAL __attribute__((visibility("hidden")))

#endif
