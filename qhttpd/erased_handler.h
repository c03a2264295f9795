// A completion handler behind one type per signature: an operation handed
// erased handlers is compiled once, whatever handlers its callers have.
#pragma once

#include <boost/asio/handler_continuation_hook.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace qhttpd {

template <class Signature>
class erased_handler;

template <class... Args>
class erased_handler<void(Args...)> {
  public:
    template <class Handler,
              class = std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, erased_handler>>>
    erased_handler(Handler&& handler)
        : continuation_(is_continuation(handler)),
          target_(std::make_unique<holder<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {
    }

    erased_handler(erased_handler&&) noexcept = default;
    erased_handler& operator=(erased_handler&&) noexcept = default;

    void operator()(Args... args) {
        holder_base* target = target_.get();
        target->invoke(std::move(target_), std::move(args)...);
    }

    // The scheduling hint the handler itself would have given.
    friend bool asio_handler_is_continuation(erased_handler* self) { return self->continuation_; }

  private:
    struct holder_base {
        virtual ~holder_base() = default;
        virtual void invoke(std::unique_ptr<holder_base> self, Args... args) = 0;
    };

    template <class Handler>
    struct holder final : holder_base {
        template <class H>
        explicit holder(H&& h) : handler(std::forward<H>(h)) {}

        // As in Asio, the handler leaves its storage before it runs.
        void invoke(std::unique_ptr<holder_base> self, Args... args) override {
            Handler local(std::move(handler));
            self.reset();
            std::move(local)(std::move(args)...);
        }

        Handler handler;
    };

    template <class Handler>
    static bool is_continuation(Handler& handler) {
        using boost::asio::asio_handler_is_continuation;
        return asio_handler_is_continuation(std::addressof(handler));
    }

    bool continuation_;
    std::unique_ptr<holder_base> target_;
};

}  // namespace qhttpd
