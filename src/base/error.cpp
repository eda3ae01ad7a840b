/*
 * Builds errors as chains of shared, constant records and searches them. Each factory fills one
 * record, and wrapping links it to the record of its cause, so copying an Error shares the chain
 * instead of duplicating it. The kind look-ups start at the outermost record and stop at the first
 * one that carries the payload.
 */
#include "base/error.h"

#include "base/format.h"

namespace korvo {

Error Error::make(std::string message) {
  auto d = std::make_shared<data>();
  d->message = std::move(message);
  return Error(std::move(d));
}

Error Error::wrap(std::string message, Error cause) {
  auto d = std::make_shared<data>();
  d->message = std::move(message);
  // An empty cause leaves this null, so the result then equals one from make().
  d->cause = cause.data_;
  return Error(std::move(d));
}

Error Error::exit(int code) {
  auto d = std::make_shared<data>();
  d->message = sformat("命令退出，状态码 %d", code);
  // Code 0 still yields a non-empty Error, since emptiness depends on data_ alone.
  d->exitCode = code;
  return Error(std::move(d));
}

Error Error::system(std::string message, systemError sys) {
  auto d = std::make_shared<data>();
  d->message = std::move(message);
  d->sys = sys;
  return Error(std::move(d));
}

Error Error::externalDatabaseRecovery(std::string database) {
  auto d = std::make_shared<data>();
  d->message = sformat(
      "程序文件和配置已恢复，但 %s 数据库无法自动回滚，因此未启动旧程序；请恢复匹配的数据库备份后再启动",
      database);
  d->externalDatabase = std::move(database);
  return Error(std::move(d));
}

Error Error::endOfInput() {
  auto d = std::make_shared<data>();
  d->message = "EOF";
  d->endOfInput = true;
  return Error(std::move(d));
}

const std::string& Error::message() const {
  // Static, so that the returned reference stays valid for an empty Error.
  static const std::string empty;
  return data_ ? data_->message : empty;
}

Error Error::cause() const { return data_ ? Error(data_->cause) : Error(); }

std::optional<int> Error::exitCode() const {
  for (auto d = data_; d; d = d->cause)
    if (d->exitCode) return d->exitCode;
  return std::nullopt;
}

std::optional<systemError> Error::systemCause() const {
  for (auto d = data_; d; d = d->cause)
    if (d->sys) return d->sys;
  return std::nullopt;
}

std::optional<std::string> Error::externalDatabase() const {
  for (auto d = data_; d; d = d->cause)
    if (d->externalDatabase) return d->externalDatabase;
  return std::nullopt;
}

bool Error::isEndOfInput() const {
  for (auto d = data_; d; d = d->cause)
    if (d->endOfInput) return true;
  return false;
}

bool Error::is(systemErrorKind kind) const {
  // Only the outermost system payload counts; a deeper one of another kind is not looked at.
  auto s = systemCause();
  return s && s->kind == kind;
}

}  // namespace korvo
