import type { HTMLAttributes } from "react";
import { cx } from "./cx";

export interface CardProps extends HTMLAttributes<HTMLDivElement> {
  padding?: "md" | "lg";
}

export function Card({ padding = "md", className, ...rest }: CardProps) {
  return (
    <div
      className={cx("surface rounded-xl", padding === "lg" ? "p-[20px]" : "px-[16px] py-[14px]", className)}
      {...rest}
    />
  );
}
