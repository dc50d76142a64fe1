// Names each case of a value-parameterised test by its `what`, so that the
// test's name says what the case is, whatever its values print as.
#pragma once

#include <string>

struct named_by_what {
  template <typename Info>
  std::string operator()(const Info &info) const {
    return info.param.what;
  }
};
