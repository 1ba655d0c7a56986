// One capture of the user-interface thread's stack and what attribution and
// filtering made of it. A plain value type: copies copy every field.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum SampleState : int32_t {
    Empty = 0,    // nothing captured, or invalidated
    Captured = 1, // rawFrames holds the walk's return addresses
    Resolved = 2, // every raw address is attributed; frames is complete
    Filtered = 3, // frames keeps only frames of the suite's own modules
};

struct StackFrame {
    std::string moduleName; // the module's file name (UTF-8)
    uint64_t offset = 0;    // address minus moduleBase
    uint64_t moduleBase = 0;
    uint64_t moduleEnd = 0; // first address after the module
    std::string modulePath; // full path (UTF-8)
};

struct ImageInfo {
    std::string name;
    std::string pdbName;
    uint32_t imageSize = 0;
    std::string pdbSignature;
    std::string path;
};

struct KCallStackSample {
    std::map<std::string, ImageInfo> images; // keyed by module file name, byte order
    std::vector<StackFrame> frames;          // innermost first
    std::string chainId;                     // "name[0x<16 hex digits>]" of the first non-system frame
    std::string chainModule;
    std::string errorInfo;                   // last capture error, empty if none
    std::vector<uint64_t> rawFrames;         // return addresses, innermost first
    SampleState state = Empty;
};
