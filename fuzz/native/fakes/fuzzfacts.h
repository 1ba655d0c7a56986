// Facts the native fakes report, shared with the harnesses that check them.
#pragma once

constexpr char kFuzzBuildId[] = "native-fuzz-build";
