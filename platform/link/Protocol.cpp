/*
 * Builds the list that tests and the fuzzer read: declare describes one record type by walking a
 * default-made record's fields next to codec::keys<T>(), and declarations() gathers one entry per
 * type of Calls, then of Messages, in list order.
 */
#include "platform/link/Protocol.h"

namespace quillon::link {
namespace {

template <class T>
Declaration declare() {
    Declaration declaration;
    declaration.name = std::string(T::kName);
    declaration.direction = T::direction;
    const T record{};
    const auto& keys = codec::keys<T>();
    // The comma fold below runs left to right, so the n-th field takes keys[n].
    std::size_t index = 0;
    std::apply(
        [&](const auto&... member) {
            auto add = [&](const std::string& key, const auto& one) {
                using M = std::decay_t<decltype(one)>;
                Declaration::Argument argument;
                argument.key = key;
                // An optional member is not required and is typed by its value type, so
                // std::optional<double> x is described as a double.
                if constexpr (requires { one.has_value(); }) {
                    argument.required = false;
                    argument.type = codec::Kind<typename M::value_type>::name();
                    argument.wrongValues = codec::Kind<typename M::value_type>::wrong();
                } else {
                    argument.type = codec::Kind<M>::name();
                    argument.wrongValues = codec::Kind<M>::wrong();
                }
                declaration.arguments.push_back(std::move(argument));
            };
            (add(keys[index++], member), ...);
            (void)add;
        },
        record.fields());
    // Only calls carry a result type; a message leaves result empty.
    if constexpr (T::direction == Direction::pageToApp) declaration.result = codec::Kind<typename T::Result>::name();
    return declaration;
}

template <class... T>
void declareAll(List<T...>, std::vector<Declaration>& into) {
    (into.push_back(declare<T>()), ...);
}

}  // namespace

std::vector<Declaration> declarations() {
    std::vector<Declaration> all;
    declareAll(Calls{}, all);
    declareAll(Messages{}, all);
    return all;
}

}  // namespace quillon::link
