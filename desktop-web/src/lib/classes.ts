export type ClassPart = string | false | null | undefined | 0;

/** The truthy class-name parts joined with single spaces. */
export function joinClasses(...parts: ClassPart[]): string {
  return parts.filter(Boolean).join(" ");
}
