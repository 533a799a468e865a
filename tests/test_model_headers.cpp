// libOrlith's model headers first, then libVantor's, one class at a time: the
// reverse of test_detector_model.cpp. Each build's header must declare its
// classes whatever the other build's headers did before.
#include <gtest/gtest.h>

#include <sstream>
#include <type_traits>

// The order of these lines is what is tested.
// clang-format off
#include "standalone/FEI4B.h"
#include "daq/FEI4B.h"
#include "standalone/Module.h"
#include "daq/Module.h"
#include "standalone/System.h"
#include "daq/System.h"
#include "standalone/System.h"  // a second inclusion of either build is harmless
#include "daq/System.h"
// clang-format on

namespace {

TEST(ModelHeaders, BothBuildsDeclaredInOneTranslationUnitInEitherOrder) {
  static_assert(!std::is_same_v<FEI4B, orlith::FEI4B>);
  static_assert(std::is_same_v<decltype(orlith::Module::mChips)::mapped_type::element_type, orlith::FEI4B>);
  static_assert(std::is_same_v<decltype(Module::mChips)::mapped_type::element_type, FEI4B>);

  int ids[] = {2};
  System vantor;
  orlith::System orlith;
  vantor.createModules(ids, 1);
  orlith.createModules(ids, 1);
  vantor.createChips(2, ids, 1);
  orlith.createChips(2, ids, 1);
  vantor.setRegister(2, 0, 1, 11u);
  orlith.setRegister(2, 0, 1, 22u);
  EXPECT_EQ(vantor.getRegister(2, 0, 1), 11u);
  EXPECT_EQ(orlith.getRegister(2, 0, 1), 22u);

  std::ostringstream out;
  vantor.print(out);
  EXPECT_NE(out.str().find("System construction"), std::string::npos);
}

}  // namespace
