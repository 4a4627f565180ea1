// Posted thread messages: every thread may have a message queue of its own, which other
// threads post to by the thread's identifier and which the thread can wait on together with
// events.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "Events.h"

// The system's identifier of a thread (its kernel thread id).
using TThreadID = uint32_t;

struct TMessage {
  uint32_t Message = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
};

// The first message number free for the program's own messages.
constexpr uint32_t WM_USER = 0x0400;
// The most messages a queue holds; posting to a full queue fails.
constexpr size_t MAX_POSTED_MESSAGES = 10000;

TThreadID GetCurrentThreadId();

// Gives the calling thread its message queue, if it has none yet. Messages posted to a
// thread before it has a queue are refused.
bool CreateMessageQueue();

// Appends a message to the queue of the thread. False when the thread has no queue (it
// never made one, or it has ended) or its queue is full.
bool PostThreadMessage(TThreadID Thread, uint32_t Msg, uintptr_t WParam = 0, intptr_t LParam = 0);

// The oldest message posted to the calling thread, taken off the queue when Remove is set;
// false when there is none. Gives the thread its queue when it had none.
bool PeekMessage(TMessage& Msg, bool Remove);

// As WaitAny, but also ends when the calling thread's queue holds a message: then the result
// is WAIT_OBJECT_0 + Events.size() and the messages stay queued for PeekMessage. Events may
// be empty. Gives the thread its queue when it had none.
uint32_t MsgWaitAny(std::span<TEvent* const> Events, uint32_t Timeout);
uint32_t MsgWaitAny(std::initializer_list<TEvent*> Events, uint32_t Timeout);
