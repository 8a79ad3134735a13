// What a side panel is given. Apart from the panels' table, which loads the
// panels: a panel takes its props' type without reaching back to it.
import type { Project } from "../../api/types";

export interface PanelProps {
  project: Project;
}
