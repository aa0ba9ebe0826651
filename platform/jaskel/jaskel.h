#pragma once

#include <string>

// The logging framework's client surface as the library uses it. This build carries a thin framework of
// its own that hands every line to the base library's process-wide logger.
namespace jaskel {

enum DROG_LEVEL : int {
  DROG_LEVEL_VERBOSE = 0,
  DROG_LEVEL_DEBUG = 1,
  DROG_LEVEL_INFO = 2,
  DROG_LEVEL_WARN = 3,
  DROG_LEVEL_ERROR = 4,
};

// What an application tells the framework about itself before writing.
class JaskelEnvBuilderBase {
 public:
  virtual ~JaskelEnvBuilderBase() = default;
  virtual void SetProcessName(const char* name) = 0;
  virtual long long AppId() const = 0;
  virtual const char* Tag() const = 0;
  virtual const char* ProcessName() const = 0;
};

class JaskelWrapperBase {
 public:
  virtual ~JaskelWrapperBase() = default;
  // Takes over the builder's settings; lines written before are dropped.
  virtual void InitInstanceEnv(JaskelEnvBuilderBase& builder) = 0;
  // Returns whether the line was taken.
  virtual bool WriteDrog(DROG_LEVEL level, const char* tag, const char* text) = 0;
};

// The process's wrapper (owned by the framework, never freed), or null when the framework cannot serve.
JaskelWrapperBase* CreateJaskelWrapper();
JaskelEnvBuilderBase* CreateJaskelEnvBuilder(long long appId, const char* tag);
// Frees the builder and nulls the caller's pointer.
void DestroyJaskelEnvBuilder(JaskelEnvBuilderBase*& builder);

}  // namespace jaskel
