// Not built yet: module table and stack capture.
#include "stack/moduletable.h"

bool KModuleTable::refresh() { m_rows.clear(); return false; }
bool KModuleTable::resolve(KCallStackSample &, bool &) { return false; }
void KModuleTable::collectImages(KCallStackSample &) {}
bool KModuleTable::captureStack(uint32_t, int, KCallStackSample &) { return false; }
void KModuleTable::setRows(std::vector<ModuleRecord> rows) { m_rows = std::move(rows); }
bool isSystemModulePath(const std::string &) { return false; }
std::string readPdbSignature(const std::string &, uint64_t, uint64_t, std::string &) { return "UNKNOW"; }
std::string pdbSignatureText(const unsigned char *, uint32_t) { return {}; }
std::string hexDigits(uint64_t, int, bool) { return {}; }
