#pragma once
// co_spawn with a completion handler that logs an exception escaping the task, so a failing
// task (an unreadable random source, a bug) ends only itself and leaves a trace.
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>

#include "core/logger.hpp"

namespace rovel {

template <class Executor, class Awaitable>
void spawnLogged(const Executor& ex, Awaitable task, const Logger& log, std::string what) {
  boost::asio::co_spawn(ex, std::move(task),
                        [&log, what = std::move(what)](const std::exception_ptr& e) {
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& err) {
                            log.printf("{} failed: {}", what, err.what());
                          } catch (...) {
                            log.printf("{} failed", what);
                          }
                        });
}

}  // namespace rovel
