/*
 * Answers row calls with kNotSetUp, row untouched, until a predictor variant is installed.
 */
#include "reading/stages.h"

ResultCode PredictorNotSetUp(uint8_t*, const uint8_t*, uint32_t, PredictorStage*) { return rc::kNotSetUp; }
