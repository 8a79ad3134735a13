// The mutation operations by name; each family of operations is a library
// of its own.
#pragma once

#include "app-core/mutate_base/context.h"

namespace brackmoor::core::mutations {

// app-core/mutate_chats: setup.cpp
Task<Status> setup(MutationContext& context, const bj::value& value);
// Takes its arguments by reference, as all operations here do, so the caller must keep both alive
// until the task has finished.
Task<Status> assistant(MutationContext& context, const bj::value& value);
// After it succeeds, chats with waiting prompts are paused before the save.
Task<Status> selection(MutationContext& context, const bj::value& value);
// app-core/mutate_chats: chats.cpp
Task<Status> chat_create(MutationContext& context, const bj::value& value);
// The shared browser has already been hidden when this runs.
Task<Status> chat_select(MutationContext& context, const bj::value& value);
// An error returned here, as from the other operations, ends the request before anything is saved.
Task<Status> chat_delete(MutationContext& context, const bj::value& value);
// Its row pauses waiting queues, which those of chat_create, chat_select and chat_delete do not.
Task<Status> chat_settings(MutationContext& context, const bj::value& value);
// app-core/mutate_projects
Task<Status> project(MutationContext& context, const bj::value& value);
// Like chat_select, runs after the browser is hidden.
Task<Status> project_select(MutationContext& context, const bj::value& value);
Task<Status> project_delete(MutationContext& context, const bj::value& value);
// app-core/mutate_chats: action_select.cpp
Task<Status> action_select(MutationContext& context, const bj::value& value);
// app-core/mutate_providers
Task<Status> provider_save(MutationContext& context, const bj::value& value);
// Followed by the queue pause, the save and then a refresh of the provider accounts, as
// provider_save is.
Task<Status> provider_delete(MutationContext& context, const bj::value& value);
// Unlike the two provider operations above, it triggers neither a queue pause nor an account
// refresh.
Task<Status> model_capacity(MutationContext& context, const bj::value& value);
// app-core/mutate_settings
Task<Status> multi_model_settings(MutationContext& context, const bj::value& value);
Task<Status> native_claude_settings(MutationContext& context, const bj::value& value);
Task<Status> update_settings(MutationContext& context, const bj::value& value);
Task<Status> context_layers(MutationContext& context, const bj::value& value);
Task<Status> context_settings(MutationContext& context, const bj::value& value);
Task<Status> browser_settings(MutationContext& context, const bj::value& value);
// Serves two names: "sidebar-settings" answers with the full state view, "sidebar-settings-fast"
// with the sidebar alone. The operation is not told which of them was used.
Task<Status> sidebar_settings(MutationContext& context, const bj::value& value);
Task<Status> execution_settings(MutationContext& context, const bj::value& value);
Task<Status> subagent_settings(MutationContext& context, const bj::value& value);
Task<Status> appearance_settings(MutationContext& context, const bj::value& value);
Task<Status> usage_limit_settings(MutationContext& context, const bj::value& value);
// app-core/mutate_skills: skills.cpp
Task<Status> skill_add(MutationContext& context, const bj::value& value);
Task<Status> skill_edit(MutationContext& context, const bj::value& value);
Task<Status> skill_toggle(MutationContext& context, const bj::value& value);
Task<Status> skill_delete(MutationContext& context, const bj::value& value);
// app-core/mutate_skills: mcp_memory.cpp
Task<Status> mcp_save(MutationContext& context, const bj::value& value);
Task<Status> mcp_delete(MutationContext& context, const bj::value& value);
Task<Status> memory_save(MutationContext& context, const bj::value& value);
// Its row sets no flags, so a success leads to the plain path: save, follow-up actions and state
// view.
Task<Status> memory_delete(MutationContext& context, const bj::value& value);

}  // namespace brackmoor::core::mutations
