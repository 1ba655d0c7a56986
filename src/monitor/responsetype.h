// The stages of a hang that a response event reports; the numbers are the
// "resptype" field of the event and the kind of its stack-walk archive.
#pragma once

enum ResponseType : int {
    ResponseRecovered = 0,
    ResponseDetectionTimeout = 1,
    ResponseTimeout = 2,
    ResponseHighFrequency = 3,
};
