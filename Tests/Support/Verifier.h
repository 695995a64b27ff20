// Test helper: run an action that must break a platform rule.
#pragma once

#include "Platform/Nt/VerifierHost.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

// Expects the action to be reported under `rule`, and, when given, at a line of `file`.
inline void ExpectVerifierFailure(const std::function<void()>& action, const std::string& rule,
                                  const std::string& file = {})
{
    Platform::VerifierThrowScope scope;
    try {
        action();
        ADD_FAILURE() << "no verifier report for " << rule;
    } catch (const Platform::VerifierFailure& failure) {
        std::string what = failure.what();
        EXPECT_NE(what.find(rule), std::string::npos) << what;
        if (!file.empty()) {
            EXPECT_NE(what.find(file), std::string::npos) << "no caller location: " << what;
        }
    }
}
