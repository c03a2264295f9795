// The pattern the secondary login steps share: their cookie lines, the form
// POST, and following the reply's redirect back to the state machine.
#pragma once

#include "aaa_internal.h"

namespace aaa {

// The cookie lines of the steps (without the line end).
secret_string passchange_cookie_line(const vpn_session* sess);  // password change, challenge
secret_string smx_cookie_line(const vpn_session* sess);
secret_string sms_cookie_line(const vpn_session* sess);

// "POST path" with the Host line, the cookie line and a form body.
secret_string form_post(const vpn_session* sess, const char* path, const secret_string& cookie_line,
                        const secret_string& body);

// Sends the request and reads the reply. With a Location, the reply goes to
// the state machine (`process_url`, `response`, `redirect` = 1) and
// `*followed` is set; without, it is handed back as a failure page.
int post_and_follow(vpn_session* sess, login_ctx* ctx, const char* request, bool* followed,
                    page_ptr* failure_page);

// The code of a failure page: its message id through the error table.
int failure_page_code(const char* reply);

}  // namespace aaa
