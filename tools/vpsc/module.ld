/* Lays a database code module out as one flat image at address 0: .text,
   .rodata, .data and .bss back to back, so the image can be loaded anywhere
   by adding the load address at every R_386_32 offset. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(vl_module_descriptor)
SECTIONS
{
  . = 0;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.* COMMON) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.gnu*) }
}
