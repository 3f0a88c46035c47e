#include "notify/reply_head.h"

#include <boost/beast/http/field.hpp>

namespace quorvel::notify {

ReplyHead reply_head_of(const ReplyHeadParser& parser) {
  ReplyHead head;
  head.status = parser.get().result_int();
  const auto location = parser.get().find(boost::beast::http::field::location);
  if (location != parser.get().end()) head.location = std::string(location->value());
  return head;
}

}  // namespace quorvel::notify
