/*
 * Folds chat events, one at a time, into a book of notifications and writes that book out as JSON.
 * apply_chat_event first rewrites question events as approvals, then finds the chat, then the
 * message, and then builds a notification or moves the held one on. New and changed notifications
 * go through upsert_notification, which also sets the active chat and trims. The map and the order
 * list name the same chats, so an insertion or removal has to change both. The question map is
 * filled when a question or approval arrives and read when one closes, so the opening event must
 * be applied first.
 */
#include "pets/controller/pet_notifications.h"

#include "common/json/json.h"
#include "common/text/text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace brackmoor::pets {

namespace bj = boost::json;
namespace cj = common::json;

namespace {

constexpr std::string_view kNotificationNoProject = "Project";
constexpr std::string_view kNotificationNoChat = "Chat";

// A chat message's status while its turn runs, and once it paused.
constexpr std::string_view kMessageRunning = "running";
constexpr std::string_view kMessagePaused = "paused";

// The event types that reach the notifications once questions read as approvals.
constexpr std::array<std::string_view, 6> kNotificationEventTypes = {"started",  "delta",    "error",
                                                                     "finished", "approval", "approval-closed"};

// Waiting counts as in progress because the user still owes an answer; trim_notifications relies
// on this to keep such entries.
bool notification_in_progress(const PetNotification& notification) {
  return notification.phase == PetNotificationPhase::Running || notification.phase == PetNotificationPhase::Waiting;
}

std::string notification_project_name(PetHost& host, const ChatSnapshot& chat) {
  return host.project_name(chat.project_id).value_or(std::string(kNotificationNoProject));
}

std::string notification_chat_name(const ChatSnapshot& chat) {
  return chat.title.value_or(std::string(kNotificationNoChat));
}

// A question is an approval of its own kind: "native-question" becomes
// "approval" carrying its first question as "questionText", and its chat is
// remembered for the closing event, which becomes "approval-closed".
void read_question_event(PetNotificationBook& book, bj::object& event, std::string& type) {
  if (type == "native-question-closed") {
    type = "approval-closed";
  } else if (type == "native-question") {
    // Stays null when the request holds no question, yet "questionText" is still written below, so
    // the rewritten event has the same shape either way.
    bj::value question_text = nullptr;
    if (const auto* request = event.if_contains("request"); request != nullptr && request->is_object()) {
      const auto& fields = request->get_object();
      const auto chat_id = cj::string_member(fields, "chatId");
      const auto id = cj::string_member(fields, "id");
      if (chat_id && id && !chat_id->empty() && !id->empty()) {
        // A repeated question id takes the chat of the later request.
        book.question_chats.insert_or_assign(std::string(*id), std::string(*chat_id));
      }
      // The core names a question's chat in its request only; without it a
      // waiting question would never reach the pet.
      if (chat_id && !chat_id->empty() && !cj::string_member(event, "chatId")) {
        event.insert_or_assign("chatId", std::string(*chat_id));
      }
      if (const auto* questions = fields.if_contains("questions"); questions != nullptr && questions->is_array()) {
        const auto& list = questions->get_array();
        if (!list.empty() && list.front().is_object()) {
          if (const auto* first = list.front().get_object().if_contains("question")) question_text = *first;
        }
      }
    }
    type = "approval";
    event.insert_or_assign("questionText", std::move(question_text));
  } else {
    // Other types leave the event untouched, so plain approvals get no "questionText" here.
    return;
  }
  // Keeps the event's own type in step with `type`, which the caller goes on to use.
  event.insert_or_assign("type", type);
}

// The chat named by the event, or for a closing approval the chat its id was
// asked in.
std::optional<std::string> notification_chat_id(const PetNotificationBook& book, const bj::object& event,
                                                std::string_view type) {
  // A chat named by the event wins, even for a closing approval; the remembered ids are looked up
  // only without one.
  if (const auto chat_id = cj::string_member(event, "chatId")) return std::string(*chat_id);
  if (type != "approval-closed") return std::nullopt;
  const auto id = cj::string_member(event, "id");
  if (!id) return std::nullopt;
  const auto found = book.question_chats.find(*id);
  if (found == book.question_chats.end()) return std::nullopt;
  return found->second;
}

const MessageSnapshot* latest_assistant_snapshot(const ChatSnapshot& chat) {
  // Searches from the back, so the newest assistant message is found first. The pointer returned
  // leads into chat.messages and is valid only while that snapshot lives and is unchanged.
  const auto latest = std::ranges::find_if(chat.messages.rbegin(), chat.messages.rend(),
                                           [](const MessageSnapshot& message) { return message.role == "assistant"; });
  return latest == chat.messages.rend() ? nullptr : &*latest;
}

// The message the event names by its "messageId", else the chat's latest
// assistant message.
const MessageSnapshot* notification_message(const ChatSnapshot& chat, const bj::object& event) {
  if (const auto message_id = cj::string_member(event, "messageId")) {
    const auto named = std::ranges::find(chat.messages, *message_id, &MessageSnapshot::id);
    // The named message may have any role. An unknown id is no failure: the latest assistant
    // message stands in for it.
    if (named != chat.messages.end()) return &*named;
  }
  return latest_assistant_snapshot(chat);
}

// The last paragraph ("\n\n" between paragraphs) that holds more than white
// space, trimmed; the whole text when none does.
std::string_view notification_paragraph(std::string_view text) {
  // For "One\n\nTwo\n\n  " the cuts give "One", "Two" and "  "; the last is blank, so `last` stays
  // at "Two". With three newlines, as in "A\n\n\nB", the second piece is "\nB" and trimming leaves
  // "B".
  std::optional<std::string_view> last;
  std::string_view rest = text;
  for (;;) {
    const auto cut = rest.find("\n\n");
    const std::string_view paragraph = rest.substr(0, cut);
    if (!common::text::is_blank(paragraph)) last = common::text::trim(paragraph);
    if (cut == std::string_view::npos) break;
    // Must follow the npos check above: npos + 2 would wrap round to 1 and the loop would go on
    // with a wrong remainder.
    rest.remove_prefix(cut + 2);
  }
  return last.value_or(text);
}

// What the excerpt is made of: the question asked, else the message's error,
// else its pause notice, else its last paragraph.
std::string_view notification_excerpt_source(const bj::object& event, const MessageSnapshot& message) {
  // The view returned borrows its text from the event or the message, so both must outlive its
  // use.
  if (const auto question = cj::string_member(event, "questionText")) return *question;
  if (message.error) return *message.error;
  if (message.pause_notice) return *message.pause_notice;
  return notification_paragraph(message.text);
}

PetNotificationPhase finished_notification_phase(const MessageSnapshot& message) {
  // An error outweighs the status: a paused message that also carries an error reads as Failed.
  if (message.error) return PetNotificationPhase::Failed;
  if (message.status == kMessagePaused) return PetNotificationPhase::Waiting;
  return PetNotificationPhase::Done;
}

}  // namespace

void PetNotificationBook::clear() {
  notifications.clear();
  order.clear();
  active.reset();
  question_chats.clear();
}

PetNotification build_notification(PetHost& host, const ChatSnapshot& chat, const MessageSnapshot& message,
                                   PetNotificationPhase phase, std::string excerpt) {
  // The values are given by position, so their order must follow the fields of PetNotification.
  // The names are asked of the host at this moment and go stale until refresh_notifications renews
  // them.
  return PetNotification{chat.id,
                         message.id,
                         phase,
                         std::move(excerpt),
                         host.assistant_name(),
                         notification_project_name(host, chat),
                         notification_chat_name(chat),
                         std::nullopt};
}

bool apply_chat_event(PetNotificationBook& book, PetHost& host, bj::object event) {
  const auto type_member = cj::string_member(event, "type");
  if (!type_member) return false;
  std::string type(*type_member);
  // Has to run before the type check: "native-question" is not among kNotificationEventTypes and
  // would be dropped there unread.
  read_question_event(book, event, type);
  if (std::ranges::find(kNotificationEventTypes, type) == kNotificationEventTypes.end()) return false;

  // Resolved before the ids are tidied below, since a closing approval may need the very entry
  // that is then erased.
  const auto chat_id = notification_chat_id(book, event, type);
  if (!chat_id) return false;
  const auto chat = host.find_chat(*chat_id);
  if (!chat) {
    remove_notification(book, *chat_id);
    return true;
  }
  if (chat->internal) return false;

  // Plain approvals are remembered here as well as questions. This comes before the message
  // checks, so a closing event drops its entry even when it changes no notification.
  if (const auto id = cj::string_member(event, "id")) {
    if (type == "approval") {
      book.question_chats.insert_or_assign(std::string(*id), *chat_id);
    } else if (type == "approval-closed") {
      if (const auto known = book.question_chats.find(*id); known != book.question_chats.end()) {
        book.question_chats.erase(known);
      }
    }
  }

  // Points into `chat`, which therefore has to stay alive until the excerpt is made.
  const MessageSnapshot* message = notification_message(*chat, event);
  if (message == nullptr) return false;
  const bool is_approval = type == "approval" || type == "approval-closed";
  // Approvals count only while the turn runs. A late one would otherwise set a paused or finished
  // chat back to Waiting or Running.
  if (is_approval && message->status != kMessageRunning) return false;
  // Made only for the events that show it.
  const auto excerpt = [&] { return excerpt_text(notification_excerpt_source(event, *message), kExcerptLength); };

  PetNotification notification;
  if (type == "started") {
    notification = build_notification(host, *chat, *message, PetNotificationPhase::Running, {});
  } else if (type == "approval") {
    notification = build_notification(host, *chat, *message, PetNotificationPhase::Waiting, excerpt());
  } else if (type == "finished") {
    notification = build_notification(host, *chat, *message, finished_notification_phase(*message), excerpt());
  } else {
    // "delta", "error" and "approval-closed" only move the notification of
    // the same message on.
    const auto held = book.notifications.find(*chat_id);
    // Without a held notification of this message there is nothing to move on, so a delta whose
    // "started" was not applied shows nothing, and a delta of another message cannot overwrite the
    // held one.
    if (held == book.notifications.end() || held->second.message_id != message->id) return false;
    // Works on a copy, so the names and the seen mark carry over unless changed below.
    notification = held->second;
    if (type == "error") {
      notification.phase = PetNotificationPhase::Failed;
      // An error makes the notification unseen again; a delta or a closed approval leaves the mark
      // as it was.
      notification.seen = false;
    } else {
      // Also ends a Waiting phase: once the approval closes or text flows again, the turn is going
      // on.
      notification.phase = PetNotificationPhase::Running;
    }
    notification.excerpt = excerpt();
  }
  upsert_notification(book, std::move(notification));
  return true;
}

void upsert_notification(PetNotificationBook& book, PetNotification notification) {
  // Copied first, because the notification that owns this id is moved into the map below.
  std::string chat_id = notification.chat_id;
  // Tested before the insertion, which would make every chat look known. A chat already held keeps
  // its place in the order, so no id is listed twice.
  if (!book.notifications.contains(chat_id)) book.order.push_back(chat_id);
  book.notifications.insert_or_assign(chat_id, std::move(notification));
  book.active = std::move(chat_id);
  trim_notifications(book);
}

void remove_notification(PetNotificationBook& book, std::string_view chat_id) {
  // `chat_id` must not view a string owned by the book: the erasures here destroy those strings
  // and the comparison with `active` still reads it.
  if (const auto held = book.notifications.find(chat_id); held != book.notifications.end()) {
    book.notifications.erase(held);
  }
  std::erase(book.order, chat_id);
  if (book.active == chat_id) {
    // Read after the id has left the order, so the last entry is one that remains.
    book.active = book.order.empty() ? std::nullopt : std::optional<std::string>(book.order.back());
  }
}

void trim_notifications(PetNotificationBook& book) {
  // One walk from the oldest: the finished ones go until the limit is met.
  std::size_t at = 0;
  while (book.notifications.size() > kMostPetNotifications && at < book.order.size()) {
    const auto held = book.notifications.find(book.order[at]);
    // With 51 held, the first running and the second done, `at` steps past the first, the second
    // is erased and the walk stops at 50. If all 51 are in progress, the walk reaches the end and
    // all of them stay.
    if (held == book.notifications.end() || notification_in_progress(held->second)) {
      ++at;
      continue;
    }
    book.notifications.erase(held);
    // `at` is not moved on, since the next id has slid into this place.
    book.order.erase(book.order.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

void refresh_notifications(PetNotificationBook& book, PetHost& host) {
  // A copy, because remove_notification erases from book.order during the loop.
  const std::vector<std::string> order = book.order;
  for (const auto& chat_id : order) {
    const auto held = book.notifications.find(chat_id);
    if (held == book.notifications.end()) continue;
    const auto chat = host.find_chat(chat_id);
    if (!chat) {
      remove_notification(book, chat_id);
      continue;
    }
    // Changes the names in place, without upsert_notification, so neither the active chat nor the
    // order moves.
    held->second.project_name = notification_project_name(host, *chat);
    held->second.chat_name = notification_chat_name(*chat);
  }
}

void drop_missing_chats(PetNotificationBook& book, PetHost& host) {
  // Gathered first: removing inside the loop would invalidate the map iterator it stands on.
  std::vector<std::string> missing;
  for (const auto& [chat_id, notification] : book.notifications) {
    if (!host.find_chat(chat_id)) missing.push_back(chat_id);
  }
  for (const auto& chat_id : missing) remove_notification(book, chat_id);
}

void add_current_chat_notification(PetNotificationBook& book, PetHost& host) {
  const auto chat = host.current_chat();
  if (!chat || chat->internal) return;
  const MessageSnapshot* latest = latest_assistant_snapshot(*chat);
  if (latest == nullptr) return;
  const MessageSnapshot& message = *latest;
  // Judged from the message alone, as no event is at hand. The error is tested first, then the
  // status; a status that is neither paused nor running reads as Done.
  PetNotificationPhase phase = PetNotificationPhase::Done;
  if (message.error) {
    phase = PetNotificationPhase::Failed;
  } else if (message.status == kMessagePaused) {
    phase = PetNotificationPhase::Waiting;
  } else if (message.status == kMessageRunning) {
    phase = PetNotificationPhase::Running;
  }
  // The upsert also makes this chat the active one. The excerpt is cut from the whole text, not
  // from its last paragraph.
  upsert_notification(book,
                      build_notification(host, *chat, message, phase, excerpt_text(message.text, kExcerptLength)));
}

bj::value active_notification_json(const PetNotificationBook& book) {
  if (!book.active) return nullptr;
  const auto held = book.notifications.find(*book.active);
  // `active` can name a trimmed chat: when 50 others are in progress, a finished newcomer is
  // itself the one trim_notifications removes.
  if (held == book.notifications.end()) return nullptr;
  return pet_notification_json(held->second);
}

bj::array notifications_json(const PetNotificationBook& book) {
  bj::array out;
  for (const auto& chat_id : book.order) {
    if (const auto held = book.notifications.find(chat_id); held != book.notifications.end()) {
      out.push_back(pet_notification_json(held->second));
    }
  }
  return out;
}

}  // namespace brackmoor::pets
