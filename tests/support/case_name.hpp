#pragma once

#include <string>

#include <gtest/gtest.h>

namespace quellmir::testing_support {

/// Names parameterised cases after their `name` member.
struct CaseName {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& p) const {
    return std::string(p.param.name);
  }
};

}  // namespace quellmir::testing_support
