// A yes/no question put to the local user on their own screen, answered asynchronously: the
// tunnel's consent is asked through it. Platforms hand it out (Platform::askUser).
//
// Threading: one thread asks and polls; the destructor withdraws a question still open.
#pragma once

#include <string>

namespace qb {

struct ConsentQuestion {
    std::string title;
    std::string text;  // plain text, no markup
    std::string yes;   // the button labels
    std::string no;
};

class ConsentPrompt {
public:
    enum class Answer { kPending, kYes, kNo, kFailed };
    virtual ~ConsentPrompt() = default;
    // Never blocks. kFailed: the dialog could not be shown (it ended without an answer).
    virtual Answer answer() = 0;
};

}  // namespace qb
