/*
 * One current caller per thread; nested guards each put back the one they found.
 */
#include "caller.h"

namespace pelta_tango {
namespace {

thread_local caller serving;

}  // namespace

const caller &current_caller() { return serving; }

serving_caller::serving_caller(const caller &who) : before_(serving) { serving = who; }

serving_caller::~serving_caller() { serving = before_; }

}  // namespace pelta_tango
