/*
 * Holds the tool definitions of the project work board as one JSON text and hands them out as a
 * parsed array. The first request parses the text, checks its shape, and copies the evidence
 * schema from the report tool's findings into the update tool's patch. Later requests get the same
 * finished array. The copy finds its two places by position in the array and by member path, so
 * the order of the definitions and the names along those paths must change together with the code
 * that fills the gap.
 */
#include "engine/project_work/project_work_schemas.h"

#include "common/errors/internal_failure.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>

#include <string_view>

namespace brackmoor::engine::project_work_unit {

namespace project_work_schemas_detail {

// The eleven definitions as the engine carries them, in the order models
// see them. The patch of project_work_update takes the finding's evidence
// schema, which is written once and copied in when the document is parsed.
// project_work_delete_item names only "ref" as required: the turn refuses a
// call that lacks a required member before any tool runs, and a deletion
// without its revision must reach the tool to get the tool's own answer.
constexpr std::string_view kProjectWorkSchemas = R"json([
{"name":"project_work_create_report","description":"Save a project review report and persistent Action Items. For a re-review, link previousReportRef and existing itemRefs while adding new findings. Existing references/statuses are preserved; update validity notes or statuses separately. Exact duplicates reuse records. Empty findings are valid. Does not change source files.","parameters":{"type":"object","properties":{
 "title":{"type":"string","description":"Review report title"},
 "summary":{"type":"string","description":"Scope, conclusions and limitations"},
 "previousReportRef":{"type":"string","description":"Optional current-project RPT reference or report ID being re-reviewed"},
 "itemRefs":{"type":"array","maxItems":100,"items":{"type":"string","description":"Existing current-project ACT reference or item ID reviewed in this report"}},
 "findings":{"type":"array","maxItems":40,"items":{"type":"object","properties":{
  "title":{"type":"string","description":"Actionable finding title"},
  "kind":{"type":"string","enum":["task","bug","feature"],"description":"Action Item type, independent of category. When omitted, exact legacy categories bug and feature infer their matching type; all others infer task."},
  "category":{"type":"string","description":"Issue category; independent from Action Item type"},
  "severity":{"type":"string","enum":["P0","P1","P2","P3"]},
  "details":{"type":"string","description":"Concrete trigger, failure and impact"},
  "evidence":{"type":"array","maxItems":12,"items":{"type":"object","properties":{
   "path":{"type":"string","description":"Relative project file"},
   "line":{"type":"integer","minimum":1},
   "endLine":{"type":"integer","minimum":1},
   "excerpt":{"type":"string","description":"Observed source excerpt"},
   "reference":{"type":"string","description":"Saved source/tool reference when available"}},"required":[],"additionalProperties":false}},
  "suggestedFix":{"type":"string","description":"Suggested bounded repair"},
  "acceptance":{"type":"string","description":"Observable acceptance and verification criteria"}},"required":["title"],"additionalProperties":false}},
 "requestId":{"type":"string","description":"Optional idempotency ID"}},"required":["title","summary","findings"],"additionalProperties":false}},
{"name":"project_work_list","description":"Search persistent Action Items in the current project. Use after compaction or when the user refers to an earlier issue. Returns stable references and current statuses.","parameters":{"type":"object","properties":{
 "query":{"type":"string","description":"Title, category, text or ACT reference"},
 "status":{"type":"string","enum":["active","all","open","in_progress","blocked","fixed","dismissed"]},
 "limit":{"type":"integer","minimum":1,"maximum":100},
 "offset":{"type":"integer","minimum":0}},"required":[],"additionalProperties":false}},
{"name":"project_work_get","description":"Read one current-project Action Item, its report links, acceptance criteria, fix evidence and history.","parameters":{"type":"object","properties":{
 "ref":{"type":"string","description":"ACT-0001 or saved item ID"}},"required":["ref"],"additionalProperties":false}},
{"name":"project_work_update","description":"Edit or change status of a current-project Action Item. Model fixed status requires resolution, verification.summary, and saved successful evidenceRefs validated by the host. Reopening or dismissing requires a note. Saving a status does not prove a repair worked.","parameters":{"type":"object","properties":{
 "ref":{"type":"string","description":"ACT reference or ID"},
 "expectedRevision":{"type":"integer","minimum":1},
 "patch":{"type":"object","properties":{
  "title":{"type":"string","description":"Actionable finding title"},
  "kind":{"type":"string","enum":["task","bug","feature"],"description":"Action Item type, stored separately from category"},
  "category":{"type":"string","description":"Issue category"},
  "severity":{"type":"string","enum":["P0","P1","P2","P3"]},
  "details":{"type":"string","description":"Concrete trigger, failure and impact"},
  "evidence":null,
  "suggestedFix":{"type":"string","description":"Suggested bounded repair"},
  "acceptance":{"type":"string","description":"Observable acceptance and verification criteria"},
  "status":{"type":"string","enum":["open","in_progress","blocked","fixed","dismissed"]},
  "resolution":{"type":"string","description":"What was repaired or why dismissed"},
  "note":{"type":"string","description":"Reason for status change"},
  "verification":{"type":"object","properties":{
   "summary":{"type":"string","description":"What was actually verified and its result"},
   "evidenceRefs":{"type":"array","maxItems":20,"items":{"type":"string","description":"Current-project saved verification result ID"}}},"required":[],"additionalProperties":false}},"required":[],"additionalProperties":false}},"required":["ref","patch"],"additionalProperties":false}},
{"name":"project_work_report","description":"Read a saved project review report and linked current Action Items, or list project reports when ref is omitted.","parameters":{"type":"object","properties":{
 "ref":{"type":"string","description":"Optional RPT reference or report ID"},
 "query":{"type":"string","description":"Optional report title, summary or RPT reference search"},
 "limit":{"type":"integer","minimum":1,"maximum":100},
 "offset":{"type":"integer","minimum":0}},"required":[],"additionalProperties":false}},
{"name":"project_work_close_report","description":"Close a report in the current project without changing its Action Items. Destructive project-work changes follow the chat access policy and may require turn approval.","parameters":{"type":"object","properties":{
 "ref":{"type":"string","description":"Current-project RPT reference or report ID"}},"required":["ref"],"additionalProperties":false}},
{"name":"project_work_reopen_report","description":"Reopen a closed report in the current project. Destructive project-work changes follow the chat access policy and may require turn approval.","parameters":{"type":"object","properties":{
 "ref":{"type":"string","description":"Current-project RPT reference or report ID"}},"required":["ref"],"additionalProperties":false}},
{"name":"project_work_delete_report","description":"Permanently delete a report in the current project. Linked Action Items are retained, including items shared by other reports. This is not the same as closing a report and may require turn approval.","parameters":{"type":"object","properties":{
 "ref":{"type":"string","description":"Current-project RPT reference or report ID"}},"required":["ref"],"additionalProperties":false}},
{"name":"project_work_delete_item","description":"Permanently delete a current-project Action Item and its links and saved history. This is not the same as closing it. Requires the latest positive expectedRevision and follows the chat access policy, including turn approval when needed.","parameters":{"type":"object","properties":{
 "ref":{"type":"string","description":"Current-project ACT reference or item ID"},
 "expectedRevision":{"type":"integer","minimum":1,"description":"Current revision returned by project_work_get"}},"required":["ref"],"additionalProperties":false}},
{"name":"project_work_run_check","description":"Run a verification command through this chat’s access and approval rules. Cite the successful savedResult.id when closing an Action Item. Running is not success.","parameters":{"type":"object","additionalProperties":false,"properties":{
 "command":{"type":"string","maxLength":4000}},"required":["command"]}},
{"name":"project_work_check_status","description":"Poll an owned verification job and save the latest outcome as evidence. Failed or running results cannot close an item.","parameters":{"type":"object","additionalProperties":false,"properties":{
 "jobId":{"type":"string"},
 "wait_ms":{"type":"integer","minimum":0,"maximum":30000}},"required":["jobId"]}}
])json";

}  // namespace project_work_schemas_detail

// Returns a reference to one array that lives as long as the process, so callers may keep it but
// can't change it. The initialisation of a function-local static runs once even when several
// threads make the first call together; the others wait until the array is complete, and none of
// them can see the patch before its evidence schema is filled in.
const boost::json::array& project_work_tool_schemas() {
  // Parsed once for the process; the document is fixed, so a failure is a bug.
  static const boost::json::array parsed = [] {
    // The pointer lookups below take an error code as an argument. Its value isn't read, because a
    // lookup that finds nothing also returns a null pointer, and that is what gets tested.
    boost::system::error_code ignored;
    // The parsed value is kept non-const: the evidence schema is written into it, and its array is
    // then moved out as the result.
    auto value = common::json::parse(project_work_schemas_detail::kProjectWorkSchemas);
    // The order of the three tests matters: the value may be looked at just when parsing
    // succeeded, and get_array requires that it holds an array. The count covers the fixed
    // positions 0 and 3 used below, and it must be raised or lowered whenever a definition is
    // added to or removed from the text.
    if (!value || !value->is_array() || value->get_array().size() != 11) {
      common::fail_internal("bundled project schemas");
    }
    // A reference into the parsed value, not a copy, so the pointers found below point into the
    // very array that is returned.
    boost::json::array& tools = value->get_array();
    // Position 0 is project_work_create_report. The path leads through its findings array to the
    // schema of a single finding, whose evidence is the full version: an array of at most 12
    // objects with path, line, endLine, excerpt and reference.
    const boost::json::value* evidence =
        tools[0].find_pointer("/parameters/properties/findings/items/properties/evidence", ignored);
    // Position 3 is project_work_update. Its patch carries "evidence":null as a placeholder, and
    // the lookup returns a valid pointer to that null value. The member has to stay in the text:
    // with the key removed, the pointer itself would be null and the check below would fail.
    boost::json::value* patch_evidence =
        tools[3].find_pointer("/parameters/properties/patch/properties/evidence", ignored);
    // Both pointers are tested before either is used, so a renamed member or a moved definition is
    // reported instead of being dereferenced. The assignment then replaces the placeholder with a
    // deep copy, in place. Afterwards the patch accepts the same evidence as a finding, again with
    // at most 12 entries, and the two schemas share no data.
    if (!evidence || !patch_evidence) common::fail_internal("bundled project schemas");
    *patch_evidence = *evidence;
    // The name tools is a reference, so returning it plainly would copy the whole array. The
    // explicit move takes the contents out of the parsed value, which is about to be destroyed
    // anyway.
    return std::move(tools);
  }();
  // Every call after the first comes straight here, without parsing or checking again.
  return parsed;
}

}  // namespace brackmoor::engine::project_work_unit
