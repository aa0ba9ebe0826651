#include "sdk/core/logger_manager.h"

#include "base/logger.h"
#include "platform/jaskel/jaskel.h"

#ifndef WEVRA_JASKEL_APP_ID
#define WEVRA_JASKEL_APP_ID 0LL
#endif

namespace wevra {
namespace {

constexpr const char* kFrameworkTag = "WEVRA";
constexpr const char* kProcessName = "main";

// Levels 1 to 4 pass unchanged, critical travels as error, anything unknown as the lowest level.
jaskel::DROG_LEVEL frameworkLevel(int level) {
  if (level >= LoggerManager::kDebug && level <= LoggerManager::kError) {
    return static_cast<jaskel::DROG_LEVEL>(level);
  }
  return level == LoggerManager::kCritical ? jaskel::DROG_LEVEL_ERROR : jaskel::DROG_LEVEL_VERBOSE;
}

}  // namespace

LoggerManager& LoggerManager::get_instance() {
  // A function-local static is built once even when first reached from several threads at once.
  static LoggerManager instance(jaskel::CreateJaskelWrapper());
  return instance;
}

LoggerManager::LoggerManager(jaskel::JaskelWrapperBase* wrapper) : wrapper_(wrapper) {
  if (wrapper_ == nullptr) {
    return;
  }
  jaskel::JaskelEnvBuilderBase* builder = jaskel::CreateJaskelEnvBuilder(WEVRA_JASKEL_APP_ID, kFrameworkTag);
  builder->SetProcessName(kProcessName);
  wrapper_->InitInstanceEnv(*builder);
  jaskel::DestroyJaskelEnvBuilder(builder);
}

void LoggerManager::impl(int level, std::string&& line) {
  if (wrapper_ != nullptr) {
    wrapper_->WriteDrog(frameworkLevel(level), kFrameworkTag, line.c_str());
  }
  if (!localLog()) {
    return;
  }
  if (level >= kTrace && level <= kCritical) {
    // Through "{}" so that braces inside the line are written as they stand.
    Tavrin::log(static_cast<Tavrin::LogLevel>(level), "{}", line);
  }
  Tavrin::logFlush();
}

void LoggerManager::formatFailed_(const char* what) { Tavrin::__internal::logFmtError(what); }

}  // namespace wevra
