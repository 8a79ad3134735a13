// What a settings section is given. Apart from the table of sections, which
// loads them: a section takes its props' type without reaching back to it.
export interface SectionProps {
  /** Leaves the settings for the account limits. */
  onLimits?: () => void;
}
